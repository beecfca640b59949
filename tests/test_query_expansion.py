"""The query-expansion block: its state model, its constructor and the expand-retrieve-fuse pipeline."""

import asyncio
import inspect

import pytest
from preset_components import ListRetriever

from orvo_core.schema import Chunk
from orvo_pipeline.pipeline.pipeline import Pipeline
from orvo_retrieval.query_transformer import SplitQueryTransformer

from orvo_rag.blocks.retrieval import query_expansion
from orvo_rag.blocks.retrieval.query_expansion import QueryExpansionPipeline, _QueryExpansionState
from orvo_rag.blocks.retrieval.utils import FUSION_REGISTRY, concat_fusion, resolve_fusion_fn, rrf_fusion
from orvo_rag.core.state import StrategyState
from orvo_rag.exceptions import RAGRuntimeError, RAGTypeError, RAGValueError

MISSING_RETRIEVER = "Missing `retriever`. Pass a retriever to QueryExpansionPipeline and retry."


def ranked(query):
    """Two chunks of the query's own, then one that every query finds; scored above the runs' threshold."""
    return [Chunk(id=f"{query}-{rank}", score=1.0) for rank in range(2)] + [Chunk(id="shared", score=1.0)]


def run(pipeline, question="cats and dogs and birds", **context):
    return asyncio.run(pipeline.invoke({"user_query": question, "query_filter": {"lang": "en"}},
                                       context={"top_k": 3, "threshold": 0.5, **context}))


def test_state_adds_optional_chunk_lists_to_the_strategy_state():
    assert issubclass(_QueryExpansionState, StrategyState)
    assert _QueryExpansionState().chunk_lists is None
    field = _QueryExpansionState.model_fields["chunk_lists"]
    assert field.description == "Retrieved chunk lists, one per sub-query"
    assert _QueryExpansionState.__annotations__ == {"chunk_lists": "list[list[Chunk]] | None"}
    assert list(_QueryExpansionState.model_fields)[-1] == "chunk_lists"
    assert _QueryExpansionState(chunk_lists=[[Chunk(id="x")]]).chunk_lists[0][0].id == "x"


def test_module_constant_and_annotations():
    assert query_expansion._RETRIEVER_NONE_MSG == MISSING_RETRIEVER
    assert str(inspect.signature(QueryExpansionPipeline)) == (
        "(transformer: 'BaseQueryTransformer', fuse_fn: 'str | Callable[[list[list[Chunk]]], list[Chunk]]' = 'rrf')"
        " -> 'None'"
    )
    assert str(inspect.signature(QueryExpansionPipeline.build)) == "(self, retriever: 'BaseRetriever') -> 'Pipeline'"
    assert not inspect.iscoroutinefunction(QueryExpansionPipeline.build)


def custom(chunk_lists):
    return chunk_lists[0]


@pytest.mark.parametrize(
    "arguments, fusion",
    [((), rrf_fusion), (("concat",), concat_fusion), (("rrf",), rrf_fusion), ((custom,), custom)],
    ids=["default", "concat", "rrf", "callable"],
)
def test_constructor_stores_the_transformer_and_the_resolved_fusion(arguments, fusion):
    transformer = object()
    block = QueryExpansionPipeline(transformer, *arguments)
    assert block._transformer is transformer
    assert block._fusion_fn is fusion
    assert QueryExpansionPipeline(None)._transformer is None


def test_constructor_resolves_through_the_registry_as_it_stands(monkeypatch):
    monkeypatch.setitem(FUSION_REGISTRY, "custom", custom)
    assert QueryExpansionPipeline(None, fuse_fn="custom")._fusion_fn is custom


@pytest.mark.parametrize("fuse_fn, error", [("CONCAT", RAGValueError), (42, RAGTypeError), (None, RAGTypeError)])
def test_constructor_refuses_a_bad_fusion_choice(fuse_fn, error):
    with pytest.raises(error):
        QueryExpansionPipeline(SplitQueryTransformer(), fuse_fn)


@pytest.mark.parametrize("retriever_none_calls", [1, 2])
def test_build_without_retriever_raises_every_time(retriever_none_calls):
    block = QueryExpansionPipeline(SplitQueryTransformer())
    for _ in range(retriever_none_calls):
        with pytest.raises(RAGRuntimeError) as caught:
            block.build(None)
        assert str(caught.value) == MISSING_RETRIEVER
        assert caught.value.code == "ORVO-RAG-RUNTIME"


@pytest.mark.parametrize("falsy_retriever", [0, "", []])
def test_build_tests_the_retriever_by_identity(falsy_retriever):
    assert isinstance(QueryExpansionPipeline(None).build(falsy_retriever), Pipeline)


def test_build_composes_expand_retrieve_fuse():
    transformer, retriever = SplitQueryTransformer(), ListRetriever(ranked)
    block = QueryExpansionPipeline(transformer, fuse_fn="concat")
    pipeline = block.build(retriever)
    assert isinstance(pipeline, Pipeline)
    assert pipeline.state_type is _QueryExpansionState
    expand, retrieve, fuse_step = pipeline.steps
    assert [step.name for step in pipeline.steps] == ["expand_query", "retrieve_chunks", "fuse_chunks"]
    assert [step.kind for step in pipeline.steps] == ["step", "step", "transform"]

    assert expand.call_args == ()
    assert list(expand.call_kwargs) == ["component", "input_map", "output_state", "name"]
    assert expand.component is transformer
    assert expand.input_map == {"query": "user_query"}
    assert expand.output_state == "queries"

    assert retrieve.call_args == (retriever,)
    assert list(retrieve.call_kwargs) == ["input_map", "output_state", "name"]
    assert list(retrieve.input_map.items()) == [
        ("query", "queries"), ("query_filter", "query_filter"), ("top_k", "top_k"), ("threshold", "threshold")]
    assert retrieve.output_state == "chunk_lists"

    assert fuse_step.input_states == ["chunk_lists"] and fuse_step.output_state == "chunks"
    assert fuse_step.error_handler is None
    assert fuse_step.operation.__qualname__ == "fuse.<locals>._fuse_op"


def test_every_build_makes_a_new_pipeline_and_leaves_the_block_alone():
    block = QueryExpansionPipeline(SplitQueryTransformer())
    retriever = ListRetriever(ranked)
    first, second = block.build(retriever), block.build(retriever)
    assert first is not second
    assert all(a is not b for a, b in zip(first.steps, second.steps))
    assert not hasattr(block, "retriever") and not hasattr(block, "_retriever")


@pytest.mark.parametrize(
    "fuse_fn, expected",
    [
        ("concat", ["cats-0", "cats-1", "shared", "dogs-0", "dogs-1", "birds-0", "birds-1"]),
        ("rrf", None),
        (custom, ["cats-0", "cats-1", "shared"]),
    ],
)
def test_a_run_expands_retrieves_once_for_all_queries_and_fuses(fuse_fn, expected):
    retriever = ListRetriever(ranked)
    state = run(QueryExpansionPipeline(SplitQueryTransformer(), fuse_fn).build(retriever))
    assert state["queries"] == ["cats", "dogs", "birds"]
    assert retriever.runs == [
        {"query": ["cats", "dogs", "birds"], "query_filter": {"lang": "en"}, "top_k": 3, "threshold": 0.5}]
    chunk_lists = state["chunk_lists"]
    assert len(chunk_lists) == 3
    fused = resolve_fusion_fn(fuse_fn)(chunk_lists)
    assert [chunk.id for chunk in state["chunks"]] == [chunk.id for chunk in fused]
    if expected is not None:
        assert [chunk.id for chunk in state["chunks"]] == expected
    else:
        assert state["chunks"][0].id == "shared"  # the one chunk every query found ranks first


def test_a_later_change_of_the_block_does_not_reach_a_built_pipeline():
    block = QueryExpansionPipeline(SplitQueryTransformer(), "concat")
    pipeline = block.build(ListRetriever(ranked))
    block._fusion_fn = custom
    assert len(run(pipeline)["chunks"]) == 7
