"""State keys (`orvo_rag.constants`) and the strategy state model (`orvo_rag.core.state`)."""

import asyncio
from typing import Any

import pytest
from pydantic import BaseModel, ValidationError

from orvo_core.schema import Chunk
from orvo_pipeline.pipeline import Pipeline
from orvo_pipeline.pipeline.states import RAGStateModel
from orvo_pipeline.steps import transform
from orvo_rag import constants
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
