"""CRAG: the decision rule, the three routes, the composed pipeline and the unexpected-decision default."""

import typing

import pytest
from preset_components import BERLIN, PARIS, WEB, IdsAnswer, Keep, ListRetriever, Reverse, names, run

from orvo_rag.core import Strategy
from orvo_rag.core.state import StrategyState
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.exceptions import RAGRuntimeError
from orvo_rag.strategies import crag
from orvo_rag.strategies.crag import CRAG

ALL, NONE, SOME = (lambda chunks: list(chunks)), (lambda chunks: []), (lambda chunks: chunks[:1])
OTHERS = lambda chunks: [WEB] * len(chunks)  # noqa: E731 - as many chunks as given, none of them
MORE = lambda chunks: [*chunks, WEB]  # noqa: E731


@pytest.fixture
def parts():
    return ListRetriever(), IdsAnswer()


def test_module_constants_and_class_shape():
    assert (crag.RELEVANT, crag.IRRELEVANT, crag.AMBIGUOUS) == ("relevant", "irrelevant", "ambiguous")
    assert typing.get_args(crag.Decision) == ("relevant", "irrelevant", "ambiguous")
    assert crag.__annotations__ == dict.fromkeys(["RELEVANT", "IRRELEVANT", "AMBIGUOUS"], "Final[Decision]")
    assert CRAG.__bases__ == (Strategy,)
    assert CRAG.__doc__.splitlines()[0] == "Corrective RAG with relevance-based routing."
    assert list(CRAG.__slots_schema__) == ["relevance_evaluator", "web_retriever", "reranker"]
    assert [marker.description for marker in CRAG.__slot_sentinels__.values()] == [
        "Optional relevance evaluator used to classify retrieval confidence",
        "Optional fallback retriever used for the irrelevant route",
        "Optional reranker for improving chunks before synthesis",
    ]


def test_constructor_stores_anything():
    strategy = CRAG(None, None)
    assert (strategy._retriever, strategy._response_synthesizer) == (None, None)


@pytest.mark.parametrize(
    "pick, chunks, decision, kept",
    [
        (None, [PARIS, BERLIN], "relevant", [PARIS, BERLIN]),
        (None, [], "relevant", []),
        (ALL, [PARIS, BERLIN], "relevant", [PARIS, BERLIN]),
        (OTHERS, [PARIS, BERLIN], "relevant", [WEB, WEB]),
        (NONE, [PARIS, BERLIN], "irrelevant", []),
        (NONE, [], "irrelevant", []),
        (SOME, [PARIS, BERLIN], "ambiguous", [PARIS]),
        (MORE, [PARIS], "ambiguous", [PARIS, WEB]),
    ],
)
def test_decision_compares_counts_only(pick, chunks, decision, kept):
    strategy = CRAG(None, None)
    if pick is not None:
        strategy.with_relevance_evaluator(Keep(pick))
    got_decision, got_chunks = run(strategy._decide_retrieval(query="q", chunks=chunks))
    assert (got_decision, got_chunks) == (decision, kept)
    if pick is None:
        assert got_chunks is chunks


@pytest.mark.parametrize("value", [None, []])
def test_decide_operation_uses_a_new_empty_list_for_missing_chunks(value):
    decision, kept = run(CRAG(None, None)._route_decision_op({"query": "q", "chunks": value}))
    assert (decision, kept) == ("relevant", []) and kept is not value


def test_unexpected_route_op_names_the_decision():
    with pytest.raises(RAGRuntimeError) as caught:
        CRAG._unexpected_route_op({})
    assert caught.value.message == (
        "Unsupported retrieval decision: None. Make the retrieval evaluator return a supported decision and retry."
    )


@pytest.mark.parametrize("reranked", [False, True], ids=["plain", "reranked"])
@pytest.mark.parametrize("web", [False, True], ids=["no-web", "web"])
def test_routes_hold_their_steps(parts, reranked, web):
    strategy = CRAG(*parts).with_relevance_evaluator(Keep(ALL))
    if reranked:
        strategy.with_reranker(Reverse())
    if web:
        strategy.with_web_retriever(ListRetriever([WEB]))
    pipeline = strategy.build()
    assert names(pipeline.steps) == ["retrieve", "decide_retrieval_route", "route_by_retrieval_decision"]
    assert pipeline.state_type is StrategyState
    switch = pipeline.steps[2]
    assert list(switch.branches) == ["relevant", "irrelevant", "ambiguous"]
    rerank = ["_rerank"] if reranked else []
    expected = {
        route: [f"{route}{suffix}" for suffix in [*rerank, "_synthesize"]] for route in ("relevant", "irrelevant", "ambiguous")
    }
    if web:
        expected["irrelevant"].insert(0, "web_retrieve")
    assert {route: names(steps) for route, steps in switch.branches.items()} == expected
    assert switch.default.name == "raise_unexpected_route"


def test_steps_are_made_with_their_maps_handlers_and_keyword_order(parts):
    retriever, synthesizer = parts
    web, reranker = ListRetriever([WEB]), Reverse()
    strategy = CRAG(retriever, synthesizer).with_web_retriever(web).with_reranker(reranker)
    retrieve, decide, switch = strategy.build().steps
    retrieval_map = {"query": "user_query", "query_filter": "query_filter", "top_k": "top_k", "threshold": "threshold"}

    assert list(retrieve.call_kwargs) == ["component", "input_map", "output_state", "name"]
    assert (retrieve.component, list(retrieve.input_map.items()), retrieve.output_state) == (
        retriever, list(retrieval_map.items()), "chunks")

    assert list(decide.call_kwargs) == ["operation", "input_map", "output_state", "name"]
    assert decide.operation == strategy._route_decision_op
    assert list(decide.input_map.items()) == [("query", "user_query"), ("chunks", "chunks")]
    assert decide.output_state == ["retrieval_decision", "filtered_chunks"]
    assert decide.error_handler is None

    assert list(switch.call_kwargs) == ["condition", "branches", "default", "name"]
    assert switch.condition({"retrieval_decision": None}) == "None"
    web_step, rerank, synthesize = switch.branches["irrelevant"]
    assert (web_step.component, list(web_step.input_map.items())) == (web, list(retrieval_map.items()))
    ambiguous_rerank, ambiguous_synthesize = switch.branches["ambiguous"]
    assert list(ambiguous_rerank.input_map.items()) == [("chunks", "filtered_chunks"), ("query", "user_query")]
    assert (ambiguous_rerank.component, ambiguous_rerank.output_state) == (reranker, "chunks")
    assert list(ambiguous_synthesize.input_map.items()) == [("query", "user_query"), ("chunks", "chunks")]
    assert (ambiguous_synthesize.component, ambiguous_synthesize.output_state) == (synthesizer, "response")

    default = switch.default
    assert list(default.call_kwargs) == ["operation", "input_map", "output_state", "name", "error_handler"]
    assert default.operation is CRAG._unexpected_route_op
    assert default.input_map == {"retrieval_decision": "retrieval_decision"}
    assert default.output_state == "response"
    assert type(default.error_handler) is PassThroughBaseErrorHandler


def test_ambiguous_route_without_reranker_answers_from_filtered_chunks(parts):
    (synthesize,) = CRAG(*parts).build().steps[2].branches["ambiguous"]
    assert list(synthesize.input_map.items()) == [("query", "user_query"), ("chunks", "filtered_chunks")]


@pytest.mark.parametrize(
    "pick, web, decision, response",
    [
        (None, True, "relevant", "paris,berlin,rome"),
        (ALL, True, "relevant", "paris,berlin,rome"),
        (OTHERS, True, "relevant", "paris,berlin,rome"),
        (NONE, True, "irrelevant", "web"),
        (NONE, False, "irrelevant", "paris,berlin,rome"),
        (SOME, True, "ambiguous", "paris"),
    ],
)
def test_run_takes_the_route_of_the_decision(parts, pick, web, decision, response):
    strategy = CRAG(*parts)
    if pick is not None:
        strategy.with_relevance_evaluator(Keep(pick))
    if web:
        strategy.with_web_retriever(ListRetriever([WEB]))
    state = strategy.run("capital")
    assert (state["retrieval_decision"], state["response"]) == (decision, response)


def test_reranker_runs_before_synthesis_on_every_route(parts):
    strategy = CRAG(*parts).with_relevance_evaluator(Keep(SOME)).with_reranker(Reverse())
    assert strategy.run("capital")["response"] == "paris"
    strategy.with_relevance_evaluator(Keep(ALL))
    assert strategy.run("capital")["response"] == "rome,berlin,paris"


@pytest.mark.parametrize("decision, shown", [("maybe", "maybe"), (None, "None"), (7, "7"), ("\ud800", "\ud800")])
def test_unexpected_decision_from_a_subclass_reaches_the_caller_unwrapped(parts, decision, shown):
    class Odd(CRAG):
        async def _decide_retrieval(self, query, chunks):
            return decision, chunks

    with pytest.raises(RAGRuntimeError) as caught:
        Odd(*parts).run("capital")
    assert type(caught.value) is RAGRuntimeError
    assert caught.value.message == (
        f"Unsupported retrieval decision: {shown}. Make the retrieval evaluator return a supported decision and retry."
    )


def test_evaluator_is_read_at_every_run_while_other_slots_are_built_in(parts):
    strategy = CRAG(*parts)
    pipeline = strategy.build()
    strategy._slots["relevance_evaluator"] = Keep(NONE)  # bypasses the builder: the cache stays
    assert strategy.build() is pipeline
    assert strategy.run("capital")["retrieval_decision"] == "irrelevant"
