"""The package's coded errors: classes, codes, default messages and what catches them."""

import asyncio
import importlib
import itertools

import pytest
from isolation import run_isolated
from preset_components import ListRetriever

from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_inference.lm_invoker import EchoLMInvoker
from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.query import query

from orvo_core.exceptions import BaseError, DebugInfo
from orvo_rag import exceptions
from orvo_rag.exceptions import (
    BaseRAGError,
    RAGNotImplementedError,
    RAGRuntimeError,
    RAGTypeError,
    RAGValueError,
    SyncCallInEventLoopError,
)

# (class, its bases, the built-in exception it replaces, code, default message)
CODED = [
    (
        RAGNotImplementedError,
        (BaseRAGError, NotImplementedError),
        NotImplementedError,
        "ORVO-RAG-NOT-IMPLEMENTED",
        "This RAG operation is not supported by the selected strategy. Use a strategy that supports it.",
    ),
    (
        RAGRuntimeError,
        (BaseRAGError, RuntimeError),
        RuntimeError,
        "ORVO-RAG-RUNTIME",
        "The RAG pipeline failed to run. Check the pipeline configuration and inputs, then try again.",
    ),
    (
        RAGTypeError,
        (BaseRAGError, TypeError),
        TypeError,
        "ORVO-RAG-TYPE",
        "A RAG component received a value of the wrong type. Check the argument types and try again.",
    ),
    (
        RAGValueError,
        (BaseRAGError, ValueError),
        ValueError,
        "ORVO-RAG-VALIDATION",
        "The RAG request or configuration is invalid. Check the provided values and try again.",
    ),
    (
        SyncCallInEventLoopError,
        (RAGRuntimeError,),
        RuntimeError,
        "ORVO-RAG-SYNC-IN-LOOP",
        "run() cannot be called inside a running event loop. Use arun() instead.",
    ),
]
CONCRETE = [row[0] for row in CODED]
ids = [row[0].__name__ for row in CODED]


def test_module_defines_exactly_the_six_classes_in_order():
    public = [name for name in vars(exceptions) if not name.startswith("__")]
    assert public == ["BaseError", "BaseRAGError", *(cls.__name__ for cls in CONCRETE)]
    assert exceptions.BaseError is BaseError
    assert not hasattr(exceptions, "__all__")


def test_base_class():
    assert BaseRAGError.__bases__ == (BaseError,)
    assert BaseRAGError.__module__ == "orvo_rag.exceptions"
    assert BaseRAGError.__doc__
    assert "code" not in vars(BaseRAGError) and "default_message" not in vars(BaseRAGError)
    # Created with `abstract=True`: it groups the errors and is never raised itself.
    with pytest.raises(TypeError):
        BaseRAGError("never raised")


@pytest.mark.parametrize("cls, bases, builtin, code, default", CODED, ids=ids)
def test_class_shape(cls, bases, builtin, code, default):
    assert cls.__bases__ == bases
    assert cls.__module__ == "orvo_rag.exceptions"
    assert cls.__qualname__ == cls.__name__
    assert cls.__doc__
    # Set in the class's own body, code first, as plain str attributes.
    own = [name for name in vars(cls) if name in ("code", "default_message")]
    assert own == ["code", "default_message"]
    assert type(cls.code) is str and cls.code == code
    assert type(cls.default_message) is str and cls.default_message == default
    mro = cls.__mro__
    assert mro.index(BaseRAGError) < mro.index(BaseError) < mro.index(builtin)


@pytest.mark.parametrize("cls, bases, builtin, code, default", CODED, ids=ids)
def test_three_ways_of_making_an_error(cls, bases, builtin, code, default):
    plain = cls()
    assert plain.message == default
    assert plain.code == code

    given = cls("Something specific went wrong.")
    assert given.message == "Something specific went wrong."
    assert given.default_message == default

    info = DebugInfo(class_name=cls.__name__, error_type="KeyError", original_message="'k'")
    detailed = cls("Wrapped.", debug_info=info)
    assert detailed.message == "Wrapped."
    assert detailed.debug_info is info


@pytest.mark.parametrize("cls, bases, builtin, code, default", CODED, ids=ids)
def test_caught_by_the_builtin_and_by_the_families(cls, bases, builtin, code, default):
    for handler in (builtin, BaseRAGError, BaseError, Exception):
        try:
            raise cls("raised")
        except handler as caught:
            assert type(caught) is cls and caught.message == "raised"


def test_value_error_example():
    with pytest.raises(ValueError) as caught:
        raise RAGValueError("Bad value.")
    assert caught.value.code == "ORVO-RAG-VALIDATION"
    assert caught.value.message == "Bad value."


def test_type_error_default_message():
    assert RAGTypeError().message == (
        "A RAG component received a value of the wrong type. Check the argument types and try again."
    )


def test_sync_call_error_is_a_runtime_error_with_its_own_code():
    with pytest.raises(RAGRuntimeError) as caught:
        raise SyncCallInEventLoopError()
    assert isinstance(caught.value, RuntimeError)
    assert caught.value.code == "ORVO-RAG-SYNC-IN-LOOP"
    assert caught.value.code != RAGRuntimeError.code


def test_not_implemented_error_is_a_runtime_error_but_not_a_rag_runtime_error():
    assert issubclass(RAGNotImplementedError, RuntimeError)
    assert not issubclass(RAGNotImplementedError, RAGRuntimeError)
    with pytest.raises(RuntimeError):
        raise RAGNotImplementedError()


@pytest.mark.parametrize("a, b", list(itertools.permutations(CONCRETE, 2)), ids=lambda c: c.__name__)
def test_concrete_classes_are_unrelated_except_sync_call(a, b):
    related = (a, b) == (SyncCallInEventLoopError, RAGRuntimeError)
    assert issubclass(a, b) is related


@pytest.mark.parametrize("cls", CONCRETE, ids=ids)
def test_base_error_methods_win_over_the_builtin(cls):
    assert cls.__init__ is BaseError.__init__


# --- coded-error classes rebound by users ---------------------------------------------------------------


class NotAnError:
    """What a user may bind in place of a coded-error class: callable with the same arguments, no exception."""

    def __init__(self, *args, **kwargs):
        self.args = args


def python_raise_from_not_an_error():
    try:
        raise ValueError("bogus")
    except ValueError as error:
        raise NotAnError("message") from error


def rebound(module_name, name, value, trigger):
    """Binds `value` as the global `name` of the module, then runs `trigger`: what it raised, and its context."""

    def case():
        setattr(importlib.import_module(module_name), name, value)
        try:
            trigger()
        except BaseException as error:
            context = error.__context__
            return type(error).__name__, str(error), type(context).__name__ if context else None
        return "returned"

    return case


REBOUND = {
    "raise from, in __init__": (
        "orvo_rag.blocks.retrieval.agentic_retrieval_pipeline", "RAGValueError", NotAnError,
        lambda: AgenticRetrievalPipeline(ListRetriever(), None, None, on_insufficient="bogus"),
        ("TypeError", "exceptions must derive from BaseException", "ValueError"),
    ),
    "raise, in a coroutine": (
        "orvo_rag.query", "RAGValueError", NotAnError,
        lambda: asyncio.run(query("   ", InMemoryDataStore([]), EchoLMInvoker())),
        ("TypeError", "exceptions must derive from BaseException", None),
    ),
    "raise of a non-exception": (
        "orvo_rag.error_handler", "BaseError", object,
        lambda: PassThroughBaseErrorHandler()._handle(5, {}, None, None),
        ("TypeError", "exceptions must derive from BaseException", None),
    ),
    "raise of an exception class": (
        "orvo_rag.error_handler", "BaseError", object,
        lambda: PassThroughBaseErrorHandler()._handle(KeyError, {}, None, None),
        ("KeyError", "", None),
    ),
}


@pytest.mark.parametrize("module_name, name, value, trigger, expected", REBOUND.values(), ids=REBOUND.keys())
def test_a_rebound_error_class_is_raised_as_python_raises_it(module_name, name, value, trigger, expected):
    assert run_isolated(rebound(module_name, name, value, trigger)) == expected


def test_python_refuses_the_same_raise_from():
    with pytest.raises(TypeError, match="exceptions must derive from BaseException") as refused:
        python_raise_from_not_an_error()
    assert type(refused.value.__context__) is ValueError
