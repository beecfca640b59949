"""NaiveRAG: constructor checks, slots, the composed pipeline and a run over the stand-ins."""

import inspect

import pytest
from preset_components import BERLIN, PARIS, ROME, IdsAnswer, Keep, ListRetriever, Reverse, Words, names, run

from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.pipeline.pipeline import Pipeline
from orvo_rag.blocks.retrieval import QueryExpansionPipeline
from orvo_rag.core import Strategy
from orvo_rag.core.state import StrategyState
from orvo_rag.exceptions import RAGTypeError, RAGValueError
from orvo_rag.strategies.naive_rag import NaiveRAG


class CountingExpansion(QueryExpansionPipeline):
    """The real block, counting the pipelines it builds and the retrievers it is given."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.built_with = []

    def build(self, retriever):
        self.built_with.append(retriever)
        return super().build(retriever)


@pytest.fixture
def parts():
    return ListRetriever(), IdsAnswer()


@pytest.mark.parametrize(
    "retriever, synthesizer, message",
    [
        (None, IdsAnswer(), "Missing `retriever`. Pass a retriever and retry."),
        (None, None, "Missing `retriever`. Pass a retriever and retry."),
        (ListRetriever(), None, "Missing `response_synthesizer`. Pass a response synthesizer and retry."),
    ],
)
def test_constructor_refuses_missing_components(retriever, synthesizer, message):
    with pytest.raises(RAGValueError) as caught:
        NaiveRAG(retriever, synthesizer)
    assert caught.value.message == message


def test_class_shape():
    assert NaiveRAG.__bases__ == (Strategy,)
    assert NaiveRAG.__doc__.splitlines()[0] == "Linear RAG strategy with optional slots."
    assert "[QueryExpansionPipeline?] → Retrieve → [RelevanceFilter?] → [Reranker?] → Generate" in NaiveRAG.__doc__
    assert NaiveRAG.describe().splitlines()[1:] == [
        f"  query_expansion: {QueryExpansionPipeline | None} - Optional query expansion pipeline that replaces the bare retriever step",
        f"  reranker: {NaiveRAG.__slots_schema__['reranker']} - Optional reranker for improving retrieval results",
        f"  relevance_filter: {NaiveRAG.__slots_schema__['relevance_filter']} - Optional relevance filter for filtering retrieved chunks",
    ]
    assert str(inspect.signature(NaiveRAG.__init__)) == (
        "(self, retriever: 'BaseRetriever', response_synthesizer: 'ResponseSynthesizer') -> 'None'"
    )
    assert isinstance(NaiveRAG.__dict__["_build_rerank_step"], staticmethod)


def test_any_component_but_none_is_accepted_and_fails_only_when_run():
    strategy = NaiveRAG("not a retriever", IdsAnswer())
    assert names(strategy.build().steps) == ["retrieve", "synthesize"]
    with pytest.raises(PipelineRuntimeError) as caught:
        strategy.run("question")
    assert isinstance(caught.value.__cause__, TypeError)


def test_builders_check_the_slot_type_and_keep_the_slot(parts):
    strategy = NaiveRAG(*parts)
    with pytest.raises(RAGTypeError):
        strategy.with_reranker(Keep(list))
    assert strategy.reranker is None
    assert strategy.with_relevance_filter(Keep(list)) is strategy


@pytest.mark.parametrize("expanded", [False, True], ids=["plain", "expanded"])
@pytest.mark.parametrize(
    "slots, steps",
    [
        ([], ["retrieve", "synthesize"]),
        (["relevance_filter"], ["retrieve", "filter_relevance", "synthesize"]),
        (["reranker"], ["retrieve", "rerank", "synthesize"]),
        (["relevance_filter", "reranker"], ["retrieve", "filter_relevance", "rerank", "synthesize"]),
        (["reranker", "relevance_filter"], ["retrieve", "filter_relevance", "rerank", "synthesize"]),
    ],
)
def test_step_names_follow_the_slots(parts, slots, steps, expanded):
    strategy = NaiveRAG(*parts)
    values = {"relevance_filter": Keep(list), "reranker": Reverse()}
    for slot in slots:
        getattr(strategy, f"with_{slot}")(values[slot])
    if expanded:
        strategy.with_query_expansion(QueryExpansionPipeline(Words()))
        steps = ["expand_and_retrieve", *steps[1:]]
    pipeline = strategy.build()
    assert isinstance(pipeline, Pipeline)
    assert names(pipeline.steps) == steps
    assert pipeline.state_type is StrategyState


def test_steps_are_made_with_the_components_maps_and_keyword_order(parts):
    retriever, synthesizer = parts
    relevance_filter, reranker = Keep(list), Reverse()
    strategy = NaiveRAG(retriever, synthesizer).with_reranker(reranker).with_relevance_filter(relevance_filter)
    retrieve, filter_step, rerank, synthesize = strategy.build().steps
    expected = [
        (retrieve, retriever, {"query": "user_query", "query_filter": "query_filter", "top_k": "top_k", "threshold": "threshold"}, "chunks"),
        (filter_step, relevance_filter, {"chunks": "chunks", "query": "user_query"}, "chunks"),
        (rerank, reranker, {"chunks": "chunks", "query": "user_query"}, "chunks"),
        (synthesize, synthesizer, {"query": "user_query", "chunks": "chunks"}, "response"),
    ]
    for made, component, input_map, output_state in expected:
        assert made.call_args == ()
        assert list(made.call_kwargs) == ["component", "input_map", "output_state", "name"]
        assert made.component is component
        assert list(made.input_map.items()) == list(input_map.items())
        assert made.output_state == output_state
        assert made.error_handler is None


def test_query_expansion_nests_the_block_built_with_the_strategy_retriever(parts):
    retriever, synthesizer = parts
    expansion = CountingExpansion(Words())
    strategy = NaiveRAG(retriever, synthesizer).with_query_expansion(expansion)
    first = strategy.build()
    assert strategy.build() is first
    assert expansion.built_with == [retriever]
    nested = first.steps[0]
    assert list(nested.call_kwargs) == ["subgraph", "output_state_map", "name"]
    assert nested.output_state_map == {"chunks": "chunks"}
    assert names(nested.subgraph.steps) == ["expand_query", "retrieve_chunks", "fuse_chunks"]

    strategy.with_reranker(Reverse())
    strategy.build()
    assert expansion.built_with == [retriever, retriever]
    assert names(strategy.with_query_expansion(None).build().steps)[0] == "retrieve"


def test_run_retrieves_filters_reranks_and_answers(parts):
    retriever, synthesizer = parts
    strategy = NaiveRAG(retriever, synthesizer).with_relevance_filter(Keep(lambda chunks: chunks[:2])).with_reranker(Reverse())
    state = strategy.run("capital", top_k=3, query_filter={"lang": "en"}, threshold=None)
    assert state["response"] == "berlin,paris"
    assert retriever.calls == [{"query": "capital", "top_k": 3, "query_filter": {"lang": "en"}}]
    assert synthesizer.calls[0]["query"] == "capital"


def test_run_with_query_expansion_fuses_the_per_query_lists(parts):
    retriever, synthesizer = parts
    retriever.chunks = [ROME, PARIS, BERLIN]
    strategy = NaiveRAG(retriever, synthesizer).with_query_expansion(QueryExpansionPipeline(Words(), fuse_fn="concat"))
    state = run(strategy.arun("capital cities", top_k=2))
    assert [call["query"] for call in retriever.calls] == ["capital", "cities"]
    assert state["response"] == "rome,paris"
