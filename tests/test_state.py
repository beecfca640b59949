"""State keys (`orvo_rag.constants`) and the strategy state model (`orvo_rag.core.state`)."""

import asyncio
from typing import Any

import pytest
from preset_components import IdsAnswer, ListRetriever
from pydantic import BaseModel, ValidationError

from orvo_core.schema import Chunk
from orvo_pipeline.pipeline import Pipeline
from orvo_pipeline.pipeline.states import RAGStateModel
from orvo_pipeline.steps import transform
from orvo_rag import constants
from orvo_rag.strategies import crag, naive_rag
from orvo_rag.strategies.crag import CRAG
from orvo_rag.strategies.naive_rag import NaiveRAG
from orvo_rag.strategies.routed_strategy import RoutedStrategy
from orvo_rag.constants import StateKeys
from orvo_rag.core import state as state_module
from orvo_rag.core.state import StrategyState

KEYS = [
    ("USER_QUERY", "user_query"),
    ("QUERY", "query"),
    ("QUERIES", "queries"),
    ("SUB_QUERIES", "sub_queries"),
    ("QUERY_FILTER", "query_filter"),
    ("TOP_K", "top_k"),
    ("THRESHOLD", "threshold"),
    ("CHUNK_LISTS", "chunk_lists"),
    ("CHUNKS", "chunks"),
    ("RESPONSE", "response"),
    ("ROUTING_PLAN", "routing_plan"),
    ("RETRIEVAL_DECISION", "retrieval_decision"),
    ("FILTERED_CHUNKS", "filtered_chunks"),
    ("ROUTED_BRANCH", "routed_branch"),
]

# (field, annotation, description)
ADDED_FIELDS = [
    ("query_filter", Any | None, "Query filter for the retriever, supporting datastore filters"),
    ("retrieval_decision", str | None, "CRAG routing decision: 'relevant', 'irrelevant', or 'ambiguous'"),
    ("filtered_chunks", list[Chunk] | None, "CRAG-internal chunks surviving relevance filter"),
    ("routed_branch", str | None, "RoutedStrategy-selected branch name"),
]

INHERITED = [
    "user_query",
    "queries",
    "retrieval_params",
    "chunks",
    "history",
    "context",
    "response_synthesis_bundle",
    "response",
    "references",
    "event_emitter",
]


# --- StateKeys ------------------------------------------------------------------------------------


def test_state_keys_members_in_order():
    members = [(name, value) for name, value in vars(StateKeys).items() if not name.startswith("__")]
    assert members == KEYS
    assert all(type(value) is str for _, value in members)


def test_state_keys_is_a_plain_class():
    assert StateKeys.__bases__ == (object,)
    assert type(StateKeys) is type
    assert StateKeys.__module__ == "orvo_rag.constants"
    assert StateKeys.__doc__
    assert "__annotations__" not in vars(StateKeys)


@pytest.mark.parametrize(
    "use",
    [lambda: list(StateKeys), lambda: "user_query" in StateKeys, lambda: StateKeys["USER_QUERY"], lambda: len(StateKeys)],
    ids=["iteration", "membership", "lookup", "len"],
)
def test_state_keys_is_not_an_enumeration(use):
    with pytest.raises(TypeError):
        use()


def test_constants_module_defines_only_state_keys():
    assert [name for name in vars(constants) if not name.startswith("__")] == ["StateKeys"]
    assert not hasattr(constants, "__all__")


# --- StateKeys as builds read them --------------------------------------------------------------------


def steps_by_name(strategy):
    return {step.name: step for step in strategy.build().steps}


def test_each_module_reads_its_own_state_keys(monkeypatch):
    # The routed build runs the branches' builds between its own reads: each module's steps take that
    # module's StateKeys, as each module's code reads its own global.
    class BranchKeys(StateKeys):
        RESPONSE = "branch_response"

    monkeypatch.setattr(naive_rag, "StateKeys", BranchKeys)
    routed = (RoutedStrategy().add_branch("a", lambda q: True, NaiveRAG(ListRetriever(), IdsAnswer()))
              .add_branch("b", lambda q: False, NaiveRAG(ListRetriever(), IdsAnswer())))
    assert steps_by_name(routed)["route_by_routed_branch"].default.output_state == "response"
    assert steps_by_name(NaiveRAG(ListRetriever(), IdsAnswer()))["synthesize"].output_state == "branch_response"


class Answer(str):
    """A key whose class may later gain `__get__`."""


def rebind_member(monkeypatch):
    monkeypatch.setattr(StateKeys, "RESPONSE", "answer")


def rebind_module_global(monkeypatch):
    class Renamed(StateKeys):
        RESPONSE = "answer"

    monkeypatch.setattr(crag, "StateKeys", Renamed)


def give_the_value_a_getter(monkeypatch):
    monkeypatch.setattr(Answer, "__get__", lambda self, instance, owner: "answer", raising=False)


@pytest.mark.parametrize("change, before", [(rebind_member, "response"), (rebind_module_global, "response"),
                                            (give_the_value_a_getter, Answer("response"))],
                         ids=["member-rebound", "module-global-rebound", "value-gains-a-getter"])
def test_a_change_between_two_reads_of_a_build_is_seen_by_the_next(monkeypatch, change, before):
    # A subclass hook that the build calls between its reads of StateKeys changes what the next read gives.
    monkeypatch.setattr(StateKeys, "RESPONSE", before)

    class Changing(CRAG):
        calls = 0

        def _build_generate_steps(self, **kwargs):
            steps = super()._build_generate_steps(**kwargs)
            Changing.calls += 1
            if Changing.calls == 3:
                change(monkeypatch)
            return steps

    steps = steps_by_name(Changing(ListRetriever(), IdsAnswer()))
    assert steps["route_by_retrieval_decision"].default.output_state == "answer"


# --- StrategyState --------------------------------------------------------------------------------


def test_strategy_state_is_a_rag_state_model():
    assert StrategyState.__bases__ == (RAGStateModel,)
    assert issubclass(StrategyState, BaseModel)
    assert StrategyState.__module__ == "orvo_rag.core.state"
    assert StrategyState.__qualname__ == "StrategyState"
    assert list(StrategyState.model_fields) == INHERITED + [name for name, _, _ in ADDED_FIELDS]


def test_annotations_are_evaluated_objects():
    assert StrategyState.__annotations__ == {name: annotation for name, annotation, _ in ADDED_FIELDS}


@pytest.mark.parametrize("name, annotation, description", ADDED_FIELDS, ids=[f[0] for f in ADDED_FIELDS])
def test_added_field(name, annotation, description):
    field = StrategyState.model_fields[name]
    assert field.description == description
    assert field.default is None
    assert field.annotation == annotation


def test_added_fields_default_to_none():
    state = StrategyState(user_query="What is the capital of France?")
    assert state.user_query == "What is the capital of France?"
    for name, _, _ in ADDED_FIELDS:
        assert getattr(state, name) is None


@pytest.mark.parametrize(
    "query_filter",
    [{"lang": "en"}, "lang == 'en'", lambda chunk: True, object(), 0, [("lang", "en")]],
    ids=["mapping", "string", "callable", "object", "zero", "list"],
)
def test_query_filter_is_stored_unchanged(query_filter):
    assert StrategyState(user_query="q", query_filter=query_filter).query_filter is query_filter


@pytest.mark.parametrize(
    "field, value",
    [("retrieval_decision", 5), ("filtered_chunks", [1]), ("filtered_chunks", "chunks"), ("routed_branch", ["a"])],
)
def test_wrong_types_fail_validation(field, value):
    with pytest.raises(ValidationError):
        StrategyState(**{field: value})


def test_valid_added_values():
    chunk = Chunk(id="c", content="text")
    state = StrategyState(retrieval_decision="ambiguous", filtered_chunks=[chunk], routed_branch="docs")
    assert state.retrieval_decision == "ambiguous"
    assert state.filtered_chunks == [chunk]
    assert state.routed_branch == "docs"


def test_module_names_in_order():
    names = [name for name in vars(state_module) if not name.startswith("__")]
    assert names == ["Any", "Chunk", "RAGStateModel", "Field", "StrategyState"]
    assert state_module.Any is Any


def test_strategy_state_as_a_pipeline_state_type():
    seen = {}

    def record(data):
        seen.update(data)
        return "relevant"

    pipeline = Pipeline(
        steps=[transform(operation=record, input_states=["user_query", "query_filter"], output_state="retrieval_decision")],
        state_type=StrategyState,
    )
    final = asyncio.run(pipeline.invoke(StrategyState(user_query="q", query_filter={"lang": "en"})))
    assert seen == {"user_query": "q", "query_filter": {"lang": "en"}}
    assert final["retrieval_decision"] == "relevant"
    assert final["routed_branch"] is None
