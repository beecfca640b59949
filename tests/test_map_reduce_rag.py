"""MapReduceRAG: constructor checks, the `top_k` of a run, the composed pipeline and a run over the stand-ins."""

import asyncio
import inspect

import pytest
from preset_components import BERLIN, PARIS, ROME, IdsAnswer, ListRetriever, Reverse, Words, names, run

from orvo_rag.blocks.retrieval.utils import FUSION_REGISTRY
from orvo_rag.core import Strategy
from orvo_rag.core.state import StrategyState
from orvo_rag.exceptions import RAGTypeError, RAGValueError, SyncCallInEventLoopError
from orvo_rag.strategies.map_reduce_rag import MapReduceRAG

TOP_K_MESSAGE = "Invalid top_k. Set it to 1 or more and retry."


@pytest.fixture
def parts():
    return Words(), ListRetriever(), IdsAnswer()


def test_class_shape():
    assert MapReduceRAG.__bases__ == (Strategy,)
    assert MapReduceRAG.__doc__.splitlines()[0] == "Map-reduce based RAG strategy."
    assert "Expand query → Retrieve and fuse (map_reduce) → [Reranker?] → Generate." in MapReduceRAG.__doc__
    assert MapReduceRAG.__slot_sentinels__["reranker"].description == "Optional reranker for improving retrieval quality"
    assert str(inspect.signature(MapReduceRAG.run)) == (
        "(self, question: 'str', top_k: 'int | None' = None, **kwargs: 'Any') -> 'dict[str, Any]'"
    )
    assert inspect.iscoroutinefunction(MapReduceRAG.arun)
    assert isinstance(MapReduceRAG.__dict__["_validate_top_k"], staticmethod)


@pytest.mark.parametrize(
    "args, kwargs, error, message",
    [
        ((None, None, None), {}, RAGValueError, "Missing `transformer`. Pass a transformer and retry."),
        ((Words(), None, None), {}, RAGValueError, "Missing `retriever`. Pass a retriever and retry."),
        ((Words(), ListRetriever(), None), {}, RAGValueError,
         "Missing `response_synthesizer`. Pass a response synthesizer and retry."),
        ((Words(), ListRetriever(), IdsAnswer()), {"fuse_fn": "nope", "top_k": 0}, RAGValueError,
         "Unknown fusion strategy 'nope'. Use a registered fusion strategy name and retry."),
        ((Words(), ListRetriever(), IdsAnswer()), {"fuse_fn": 42}, RAGTypeError,
         "Invalid fusion function. Pass a fusion strategy name or a callable and retry."),
        ((Words(), ListRetriever(), IdsAnswer()), {"top_k": 0}, RAGValueError, TOP_K_MESSAGE),
    ],
)
def test_constructor_checks_in_order(args, kwargs, error, message):
    with pytest.raises(error) as caught:
        MapReduceRAG(*args, **kwargs)
    assert caught.value.message == message


@pytest.mark.parametrize("name", ["top_k", "\ud800", 7])
def test_validate_top_k_names_the_argument_as_text(name):
    assert MapReduceRAG._validate_top_k(1, name) == 1
    with pytest.raises(RAGValueError) as caught:
        MapReduceRAG._validate_top_k(0.5, name)
    assert caught.value.message == f"Invalid {name}. Set it to 1 or more and retry."


def test_constructor_stores_components_fusion_and_top_k(parts):
    transformer, retriever, synthesizer = parts
    strategy = MapReduceRAG(transformer, retriever, synthesizer)
    assert (strategy._transformer, strategy._retriever, strategy._response_synthesizer) == parts
    assert (strategy._fusion_fn, strategy._top_k) == (FUSION_REGISTRY["rrf"], 5)
    fusion = lambda lists: lists[0]  # noqa: E731
    strategy = MapReduceRAG(*parts, fuse_fn=fusion, top_k=True)
    assert strategy._fusion_fn is fusion and strategy._top_k is True
    with pytest.raises(TypeError) as caught:
        MapReduceRAG(*parts, top_k="3")
    assert not isinstance(caught.value, RAGValueError)


@pytest.mark.parametrize(
    "constructed, given, used",
    [(5, {}, 5), (5, {"top_k": None}, 5), (3, {}, 3), (3, {"top_k": 7}, 7), (3, {"top_k": 2.5}, 2.5)],
)
def test_run_uses_the_constructor_top_k_unless_given(parts, constructed, given, used):
    strategy = MapReduceRAG(*parts, top_k=constructed)
    seen = {}

    class Spy:
        async def invoke(self, initial_state, context):
            seen.update(context)
            return {"response": "ok"}

    strategy._pipeline = Spy()
    assert strategy.run("capital", **given) == {"response": "ok"}
    assert seen["top_k"] == used and strategy._top_k == constructed


def test_top_k_below_one_is_refused_before_anything_else(parts):
    strategy = MapReduceRAG(*parts)

    async def inside_a_loop():
        with pytest.raises(RAGValueError) as caught:
            strategy.run("capital", top_k=0)
        assert caught.value.message == TOP_K_MESSAGE
        with pytest.raises(SyncCallInEventLoopError):
            strategy.run("capital", top_k=1)
        pending = strategy.arun("capital", top_k=0)  # calling raises nothing
        with pytest.raises(RAGValueError):
            await pending

    asyncio.run(inside_a_loop())
    assert strategy._pipeline is None


def test_steps_follow_the_reranker_slot(parts):
    strategy = MapReduceRAG(*parts)
    assert names(strategy.build().steps) == ["expand_query", "retrieve_and_fuse", "synthesize"]
    assert names(strategy.with_reranker(Reverse()).build().steps) == ["expand_query", "retrieve_and_fuse", "rerank", "synthesize"]
    pipeline = strategy.with_reranker(None).build()
    assert names(pipeline.steps) == ["expand_query", "retrieve_and_fuse", "synthesize"]
    assert pipeline.state_type is StrategyState


def test_steps_are_made_with_their_components_maps_and_keyword_order(parts):
    transformer, retriever, synthesizer = parts
    fusion = lambda lists: lists[0]  # noqa: E731
    reranker = Reverse()
    expand, retrieve_and_fuse, rerank, synthesize = (
        MapReduceRAG(*parts, fuse_fn=fusion).with_reranker(reranker).build().steps
    )
    assert list(expand.call_kwargs) == ["component", "input_map", "output_state", "name"]
    assert (expand.component, expand.input_map, expand.output_state) == (transformer, {"query": "user_query"}, "queries")
    assert list(retrieve_and_fuse.call_kwargs) == ["output_state", "map_func", "reduce_func", "input_map", "name"]
    assert retrieve_and_fuse.map_func is retriever and retrieve_and_fuse.reduce_func is fusion
    assert list(retrieve_and_fuse.input_map.items()) == [
        ("query", "queries"), ("query_filter", "query_filter"), ("top_k", "top_k"), ("threshold", "threshold")]
    assert retrieve_and_fuse.output_state == "chunks"
    assert (rerank.component, list(rerank.input_map.items()), rerank.output_state) == (
        reranker, [("chunks", "chunks"), ("query", "user_query")], "chunks")
    assert (synthesize.component, list(synthesize.input_map.items()), synthesize.output_state) == (
        synthesizer, [("query", "user_query"), ("chunks", "chunks")], "response")


def test_run_retrieves_once_per_query_and_fuses(parts):
    transformer, retriever, synthesizer = parts
    retriever.chunks = [PARIS, BERLIN, ROME]
    strategy = MapReduceRAG(transformer, retriever, synthesizer, fuse_fn="concat", top_k=2)
    state = strategy.run("capital cities", query_filter={"lang": "en"})
    assert retriever.calls == [
        {"query": "capital", "top_k": 2, "query_filter": {"lang": "en"}},
        {"query": "cities", "top_k": 2, "query_filter": {"lang": "en"}},
    ]
    assert state["queries"] == ["capital", "cities"]
    assert state["response"] == "paris,berlin"
    assert run(strategy.with_reranker(Reverse()).arun("capital", top_k=3))["response"] == "rome,berlin,paris"
