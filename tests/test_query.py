"""The one-call `query` coroutine over the in-memory datastore and the echo language model."""

import asyncio
import inspect
import sys
from unittest.mock import Mock

import pytest

from orvo_rag import query
from orvo_rag.exceptions import RAGTypeError, RAGValueError
from orvo_datastore.data_store.base import CapabilityType
from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_inference.lm_invoker.lm_invoker import EchoLMInvoker

QUESTION = "Invalid `question`. Pass a non-empty string and retry."
TOP_K = "Invalid `top_k`. Pass a positive integer and retry."
DATASTORE = "Invalid `datastore` type. Pass a BaseDataStore from orvo-datastore and retry."
# `orvo_rag.query` is the function once the package is imported; the module stays in sys.modules.
query_module = sys.modules["orvo_rag.query"]

LM = "Invalid `lm_invoker` type. Pass a BaseLMInvoker from orvo-inference and retry."


def run(coro):
    return asyncio.run(coro)


def test_answers_with_response_and_chunks(store):
    result = run(query("what is the capital of Germany", store, EchoLMInvoker(), top_k=2))
    assert list(result) == ["response", "chunks"]
    assert result["response"] == "Berlin is the capital of Germany."
    assert [c.id for c in result["chunks"]][0] == "berlin"


def test_validation_order_and_messages(store):
    no_vector = InMemoryDataStore([], capabilities=(CapabilityType.FULLTEXT,))
    cases = [
        (("   ", 5, None, 0), RAGValueError, QUESTION),  # the question first, even with a bad datastore
        ((b"q", store, EchoLMInvoker(), 5), RAGValueError, QUESTION),
        (("q", store, EchoLMInvoker(), 0), RAGValueError, TOP_K),
        (("q", store, EchoLMInvoker(), -3), RAGValueError, TOP_K),
        (("q", store, EchoLMInvoker(), False), RAGValueError, TOP_K),
        (("q", store, EchoLMInvoker(), 5.0), RAGValueError, TOP_K),
        (("q", "store", EchoLMInvoker(), 5), RAGTypeError, DATASTORE),
        (("q", store, "lm", 5), RAGTypeError, LM),
    ]
    for args, error, message in cases:
        with pytest.raises(error) as err:
            run(query(*args))
        assert err.value.message == message
    with pytest.raises(RAGValueError) as err:
        run(query("q", no_vector, EchoLMInvoker()))
    registered = format(no_vector.registered_capabilities, "")
    assert err.value.message == (
        "The `datastore` has no vector capability. Register the vector capability "
        f"(currently registered: {registered}) and retry."
    )


class ClaimsInt:
    """Not an int, but `isinstance(value, int)` says it is; and it is positive."""

    __class__ = int

    def __le__(self, other):
        return False


@pytest.mark.parametrize(
    "question, top_k, error",
    [(Mock(spec=str), 5, None), ("q", ClaimsInt(), None), ("q", Mock(spec=int), TypeError)],
    ids=["question-claims-str", "top-k-claims-int", "top-k-claims-int-without-comparison"],
)
def test_question_and_top_k_are_tested_with_isinstance(store, question, top_k, error):
    # Only the host's own TypeError from `top_k <= 0` may come out: the types themselves are accepted.
    if error is None:
        assert query_module._validate_query_inputs(question, store, EchoLMInvoker(), top_k) is None
    else:
        with pytest.raises(error) as caught:
            query_module._validate_query_inputs(question, store, EchoLMInvoker(), top_k)
        assert not isinstance(caught.value, RAGValueError)


def test_calling_only_creates_the_coroutine():
    assert inspect.iscoroutinefunction(query)
    coro = query(None, None, None, top_k="anything")
    coro.close()
    with pytest.raises(TypeError):
        query("only one")


def test_true_top_k_passes_and_blanks_are_kept(store, monkeypatch):
    seen = {}

    class SpyRetriever:
        def __init__(self, data_store):
            seen["store"] = data_store

        async def retrieve(self, question, top_k):
            seen["retrieve"] = (question, top_k)
            return ["chunk-object"]

    class SpySynthesizer:
        @classmethod
        def stuff(cls, lm_request_processor):
            return cls()

        async def synthesize(self, query, chunks):
            seen["synthesize"] = (query, chunks)
            return None

    monkeypatch.setattr(query_module, "VectorRetriever", SpyRetriever)
    monkeypatch.setattr(query_module, "ResponseSynthesizer", SpySynthesizer)
    result = run(query("  cats  ", store, EchoLMInvoker(), top_k=True))
    assert seen["retrieve"] == ("  cats  ", True)
    assert seen["synthesize"][0] == "  cats  "
    assert result == {"response": "", "chunks": ["chunk-object"]}
    assert result["chunks"] is seen["synthesize"][1]


def test_non_text_response_is_stringified(store, monkeypatch):
    class Number:
        @classmethod
        def stuff(cls, lm_request_processor):
            return cls()

        async def synthesize(self, query, chunks):
            return 42

    monkeypatch.setattr(query_module, "ResponseSynthesizer", Number)
    assert run(query("sun", store, EchoLMInvoker()))["response"] == "42"


def test_module_shape():
    assert query_module._USER_TEMPLATE == "Context: {context}\n\nQuestion: {query}\n\nAnswer:"
    assert query.__annotations__ == {
        "question": "str",
        "datastore": "BaseDataStore",
        "lm_invoker": "BaseLMInvoker",
        "top_k": "int",
        "return": "dict[str, Any]",
    }
    assert query_module._validate_query_inputs.__doc__ is None
    assert str(inspect.signature(query_module._validate_query_inputs)) == (
        "(question: 'str', datastore: 'BaseDataStore', lm_invoker: 'BaseLMInvoker', top_k: 'int') -> 'None'"
    )
    assert not hasattr(query_module, "__all__")
