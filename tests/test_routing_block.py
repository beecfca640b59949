"""The multi-query routing block: its models, its constructor, the pipelines it builds and how they run."""

import asyncio
import inspect
import logging
import typing

import pydantic
import pytest
from preset_components import FixedDecomposer

from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.router.router import BaseRouter, KeywordRouter
from orvo_retrieval.query_transformer.query_transformer import SplitQueryTransformer

from orvo_rag.blocks.routing import _types
from orvo_rag.blocks.routing import multi_query_routing_pipeline as mqr
from orvo_rag.blocks.routing._types import MultiQueryRoutingState, SubQueryRoute
from orvo_rag.blocks.routing.multi_query_routing_pipeline import MultiQueryRoutingPipeline
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.exceptions import RAGRuntimeError, RAGTypeError, RAGValueError

LOGGER_NAME = "orvo_rag.blocks.routing.multi_query_routing_pipeline"
UNSUPPORTED = "The decomposer returned unsupported output. Make it return an iterable of strings and retry."
NON_STRING = "The decomposer returned non-string sub-queries. Make it return only strings and retry."
EMPTY = (
    "The decomposer returned no sub-queries. Rephrase the query or set `on_empty_decomposition` to "
    "'passthrough', then retry."
)
PASSTHROUGH_WARNING = "Decomposer returned no sub-queries, using original query as sub-query."
STEP_NAMES = [
    "multi_query_routing_decompose",
    "multi_query_routing_normalize_decomposition",
    "multi_query_routing_route_all",
]


class RecordingDecomposer(FixedDecomposer):
    """Also records the queries it was asked to decompose, in order."""

    def __init__(self, make):
        super().__init__(make)
        self.seen = []

    def _transform(self, query):
        self.seen.append(query)
        return super()._transform(query)


class RecordingRouter(BaseRouter):
    """Routes every query to `route_of(query)` and records what it was asked, in order."""

    def __init__(self, route_of=lambda query: f"route:{query}"):
        self.route_of = route_of
        self.asked = []

    async def _select_route(self, query):
        self.asked.append(query)
        return self.route_of(query)


def decomposer_of(value):
    return RecordingDecomposer(lambda: value)


def run(block, query="q1 and q2"):
    return asyncio.run(block.build().invoke({"query": query}))


@pytest.fixture
def warnings(caplog):
    caplog.set_level(logging.WARNING, logger=LOGGER_NAME)

    def messages():
        return [r.getMessage() for r in caplog.records if r.name == LOGGER_NAME and r.levelno == logging.WARNING]

    return messages


# --- models ---------------------------------------------------------------------------------------------


def test_state_defaults_are_fresh_lists_and_plans_validate_nested_routes():
    first, second = MultiQueryRoutingState(query="q"), MultiQueryRoutingState(query="q")
    assert first.sub_queries == [] and first.routing_plan == []
    assert first.sub_queries is not second.sub_queries and first.routing_plan is not second.routing_plan
    state = MultiQueryRoutingState(query="q", routing_plan=[{"sub_query": "a", "route": "b"}])
    assert state.routing_plan == [SubQueryRoute(sub_query="a", route="b")]
    assert isinstance(state.routing_plan[0], SubQueryRoute)


@pytest.mark.parametrize(
    "model, fields",
    [(MultiQueryRoutingState, {}), (SubQueryRoute, {"sub_query": "a"}), (SubQueryRoute, {"sub_query": "a", "route": 3})],
)
def test_models_refuse_missing_or_invalid_fields(model, fields):
    with pytest.raises(pydantic.ValidationError):
        model(**fields)


def test_models_are_plain_pydantic_models_with_text_annotations():
    assert SubQueryRoute.__bases__ == (pydantic.BaseModel,)
    assert MultiQueryRoutingState.__bases__ == (pydantic.BaseModel,)
    assert SubQueryRoute.__annotations__ == {"sub_query": "str", "route": "str"}
    assert MultiQueryRoutingState.__annotations__ == {
        "query": "str",
        "sub_queries": "list[str]",
        "routing_plan": "list[SubQueryRoute]",
    }
    assert list(MultiQueryRoutingState.model_fields) == ["query", "sub_queries", "routing_plan"]
    assert MultiQueryRoutingState.model_fields["routing_plan"].default_factory is list
    assert MultiQueryRoutingState.__module__ == "orvo_rag.blocks.routing._types"
    assert "Attributes:" in MultiQueryRoutingState.__doc__ and "Attributes:" in SubQueryRoute.__doc__
    assert _types.__doc__.endswith("References:\n    NONE\n")
    assert not hasattr(_types, "__all__")


# --- module level ---------------------------------------------------------------------------------------


def test_module_globals_logger_and_policy():
    public = [name for name in vars(mqr) if not name.startswith("__")]
    assert public == [
        "annotations", "Iterable", "Mapping", "Any", "Final", "Literal", "LoggerManager", "Pipeline", "BaseRouter",
        "map_reduce", "step", "transform", "BaseQueryTransformer", "MultiQueryRoutingState", "SubQueryRoute",
        "StateKeys", "PassThroughBaseErrorHandler", "RAGRuntimeError", "RAGTypeError", "RAGValueError", "logger",
        "OnEmptyDecompositionPolicy", "PASSTHROUGH", "ERROR", "MultiQueryRoutingPipeline",
    ]  # fmt: skip
    assert mqr.logger is logging.getLogger(LOGGER_NAME)
    assert typing.get_origin(mqr.OnEmptyDecompositionPolicy) is typing.Literal
    assert typing.get_args(mqr.OnEmptyDecompositionPolicy) == ("passthrough", "error")
    assert (mqr.PASSTHROUGH, mqr.ERROR) == ("passthrough", "error")
    assert mqr.__annotations__ == {
        "PASSTHROUGH": "Final[OnEmptyDecompositionPolicy]",
        "ERROR": "Final[OnEmptyDecompositionPolicy]",
    }
    assert not hasattr(mqr, "__all__")


def test_class_shape_and_signatures():
    cls = MultiQueryRoutingPipeline
    assert cls.__bases__ == (object,)
    assert [n for n in vars(cls) if not n.startswith("__") or n == "__init__"] == [
        "__init__", "build", "_run_router_for_sub_query", "_normalize_decomposition", "_normalize_sub_queries",
    ]  # fmt: skip
    assert str(inspect.signature(cls.__init__)) == (
        "(self, decomposer: 'BaseQueryTransformer', router: 'BaseRouter', max_sub_queries: 'int' = 4, "
        "on_empty_decomposition: 'OnEmptyDecompositionPolicy' = 'passthrough') -> 'None'"
    )
    assert str(inspect.signature(cls.build)) == "(self) -> 'Pipeline'"
    assert str(inspect.signature(cls._run_router_for_sub_query)) == "(self, data: 'dict[str, Any]') -> 'SubQueryRoute'"
    assert inspect.iscoroutinefunction(cls._run_router_for_sub_query)
    assert str(inspect.signature(cls._normalize_decomposition)) == "(self, data: 'dict[str, Any]') -> 'list[str]'"
    assert isinstance(vars(cls)["_normalize_sub_queries"], staticmethod)
    assert str(inspect.signature(cls._normalize_sub_queries)) == "(value: 'Any') -> 'list[str]'"
    assert "Decompose, Normalize Decomposition, Route" in cls.__doc__
    assert typing.get_type_hints(cls.__init__)["on_empty_decomposition"] == mqr.OnEmptyDecompositionPolicy


# --- constructor ----------------------------------------------------------------------------------------

GOOD = {"decomposer": SplitQueryTransformer(), "router": KeywordRouter({"a": ["x"]})}
MAX_MESSAGE = "Invalid `max_sub_queries`. Set it to 1 or more and retry."
POLICY_MESSAGE = "Invalid `on_empty_decomposition`. Use 'passthrough' or 'error' and retry."


@pytest.mark.parametrize(
    "changes, error, message",
    [
        ({"max_sub_queries": 0}, RAGValueError, MAX_MESSAGE),
        ({"max_sub_queries": -3}, RAGValueError, MAX_MESSAGE),
        ({"max_sub_queries": 0.5}, RAGValueError, MAX_MESSAGE),
        ({"on_empty_decomposition": "PASSTHROUGH"}, RAGValueError, POLICY_MESSAGE),
        ({"on_empty_decomposition": None}, RAGValueError, POLICY_MESSAGE),
        ({"decomposer": KeywordRouter({})}, RAGTypeError, "Invalid `decomposer` type. Pass a BaseQueryTransformer and retry."),
        ({"router": SplitQueryTransformer()}, RAGTypeError, "Invalid `router` type. Pass a BaseRouter and retry."),
        (  # the first failing check wins
            {"decomposer": 1, "router": 2, "max_sub_queries": 0, "on_empty_decomposition": "x"},
            RAGValueError,
            MAX_MESSAGE,
        ),
        ({"decomposer": 1, "router": 2, "on_empty_decomposition": "x"}, RAGValueError, POLICY_MESSAGE),
        ({"decomposer": 1, "router": 2}, RAGTypeError, "Invalid `decomposer` type. Pass a BaseQueryTransformer and retry."),
    ],
)
def test_constructor_refusals(changes, error, message):
    with pytest.raises(error) as caught:
        MultiQueryRoutingPipeline(**{**GOOD, **changes})
    assert type(caught.value) is error
    assert caught.value.message == message and str(caught.value) == message
    assert caught.value.__cause__ is None


def test_constructor_stores_arguments_unchanged():
    block = MultiQueryRoutingPipeline(**GOOD)
    assert (block.max_sub_queries, block.on_empty_decomposition) == (4, "passthrough")
    assert block.on_empty_decomposition is mqr.PASSTHROUGH
    assert block.decomposer is GOOD["decomposer"] and block.router is GOOD["router"]
    block = MultiQueryRoutingPipeline(GOOD["decomposer"], GOOD["router"], True, "error")
    assert block.max_sub_queries is True and block.on_empty_decomposition == "error"
    assert list(vars(block)) == ["decomposer", "router", "max_sub_queries", "on_empty_decomposition"]


def test_incomparable_limit_fails_with_the_hosts_type_error():
    with pytest.raises(TypeError) as caught:
        MultiQueryRoutingPipeline(**GOOD, max_sub_queries="4")
    assert not isinstance(caught.value, RAGTypeError)


# --- build ----------------------------------------------------------------------------------------------


def test_build_composes_three_new_steps_each_time():
    decomposer, router = SplitQueryTransformer(), RecordingRouter()
    block = MultiQueryRoutingPipeline(decomposer, router)
    first, second = block.build(), block.build()
    assert first is not second
    for pipeline in (first, second):
        assert [s.name for s in pipeline.steps] == STEP_NAMES
        assert [s.kind for s in pipeline.steps] == ["step", "transform", "map_reduce"]
        assert pipeline.state_type is MultiQueryRoutingState
    decompose, normalize, route_all = first.steps
    assert decompose.call_args == (decomposer,)
    assert decompose.call_kwargs == {
        "input_map": {"query": "query"},
        "output_state": "sub_queries",
        "name": "multi_query_routing_decompose",
    }
    assert list(normalize.call_kwargs) == ["operation", "input_states", "output_state", "name", "error_handler"]
    assert normalize.call_args == ()
    assert normalize.operation == block._normalize_decomposition and normalize.operation.__self__ is block
    assert normalize.input_states == ["query", "sub_queries"] and normalize.output_state == "sub_queries"
    assert type(normalize.error_handler) is PassThroughBaseErrorHandler
    assert normalize.error_handler is not second.steps[1].error_handler
    assert list(route_all.call_kwargs) == ["output_state", "map_func", "reduce_func", "input_map", "name"]
    assert route_all.output_state == "routing_plan" and route_all.input_map == {"sub_queries": "sub_queries"}
    assert route_all.map_func == block._run_router_for_sub_query
    assert route_all.reduce_func is not second.steps[2].reduce_func
    assert list(inspect.signature(route_all.reduce_func).parameters) == ["results"]
    results = [object()]
    assert route_all.reduce_func(results) is results
    assert decompose.error_handler is None and route_all.error_handler is None


# --- running --------------------------------------------------------------------------------------------


def test_six_sub_queries_are_cut_to_four_with_one_warning(warnings):
    router = RecordingRouter()
    block = MultiQueryRoutingPipeline(decomposer_of(["a", "b", "c", "d", "e", "f"]), router)
    state = run(block, "original")
    assert state["sub_queries"] == ["a", "b", "c", "d"]
    assert state["routing_plan"] == [SubQueryRoute(sub_query=q, route=f"route:{q}") for q in "abcd"]
    assert router.asked == ["a", "b", "c", "d"]
    assert block.decomposer.seen == ["original"]
    assert warnings() == ["Truncating decomposed sub-queries from 6 to max_sub_queries=4."]


def test_exactly_the_limit_passes_without_a_word(warnings):
    state = run(MultiQueryRoutingPipeline(decomposer_of(["a", "b", "c", "d"]), RecordingRouter()))
    assert state["sub_queries"] == ["a", "b", "c", "d"] and len(state["routing_plan"]) == 4
    assert warnings() == []


def test_empty_decomposition_passes_the_query_through(warnings):
    router = RecordingRouter()
    state = run(MultiQueryRoutingPipeline(decomposer_of([]), router), "whole question")
    assert state["sub_queries"] == ["whole question"]
    assert state["routing_plan"] == [SubQueryRoute(sub_query="whole question", route="route:whole question")]
    assert warnings() == [PASSTHROUGH_WARNING]


def test_empty_decomposition_under_error_raises_unwrapped_and_logs_nothing(warnings):
    router = RecordingRouter()
    with pytest.raises(RAGRuntimeError) as caught:
        run(MultiQueryRoutingPipeline(decomposer_of(iter(())), router, on_empty_decomposition="error"))
    assert type(caught.value) is RAGRuntimeError and isinstance(caught.value, RuntimeError)
    assert caught.value.message == EMPTY and caught.value.code == "ORVO-RAG-RUNTIME"
    assert warnings() == [] and router.asked == []


def test_passthrough_query_is_still_cut_by_the_limit(warnings):
    # A limit of 0 set after construction: the one-element list is cut too, after the warnings.
    block = MultiQueryRoutingPipeline(decomposer_of([]), RecordingRouter())
    block.max_sub_queries = 0
    state = run(block, "q")
    assert state["sub_queries"] == [] and state["routing_plan"] == []
    assert warnings() == [PASSTHROUGH_WARNING, "Truncating decomposed sub-queries from 1 to max_sub_queries=0."]


@pytest.mark.parametrize(
    "make, expected",
    [
        (lambda: ("a", "b"), ["a", "b"]),
        (lambda: (q for q in ["a", "b"]), ["a", "b"]),
        (lambda: ["", "   "], ["", "   "]),
        (lambda: ["a", "a"], ["a", "a"]),
        (lambda: {"x": None, "y": None}.keys(), ["x", "y"]),
    ],
    ids=["tuple", "generator", "blank strings", "repeats", "keys view"],
)
def test_iterables_of_strings_become_lists(make, expected):
    state = run(MultiQueryRoutingPipeline(FixedDecomposer(make), RecordingRouter()))
    assert state["sub_queries"] == expected
    assert [route.sub_query for route in state["routing_plan"]] == expected


class StrSubclass(str):
    pass


@pytest.mark.parametrize(
    "output, message",
    [
        ("a, b", UNSUPPORTED),
        (StrSubclass("a"), UNSUPPORTED),
        ({"a": "b"}, UNSUPPORTED),
        (None, UNSUPPORTED),
        (42, UNSUPPORTED),
        (b"ab", NON_STRING),
        (["a", None], NON_STRING),
        ([b"a"], NON_STRING),
    ],
    ids=["string", "str subclass", "dict", "None", "int", "bytes", "None element", "bytes element"],
)
def test_unsupported_outputs_reach_the_caller_unwrapped(output, message, warnings):
    router = RecordingRouter()
    with pytest.raises(RAGValueError) as caught:
        run(MultiQueryRoutingPipeline(decomposer_of(output), router))
    assert type(caught.value) is RAGValueError and caught.value.message == message
    assert router.asked == [] and warnings() == []


def test_non_string_beyond_the_cap_is_still_refused():
    with pytest.raises(RAGValueError) as caught:
        run(MultiQueryRoutingPipeline(decomposer_of(["a", 1]), RecordingRouter(), max_sub_queries=1))
    assert caught.value.message == NON_STRING


def test_normalize_sub_queries_directly():
    normalize = MultiQueryRoutingPipeline._normalize_sub_queries
    produced = iter(["a", "b"])
    assert normalize(produced) == ["a", "b"] and list(produced) == []  # consumed once
    items = ["a"]
    assert normalize(items) == ["a"] and normalize(items) is not items
    with pytest.raises(RAGValueError) as caught:
        normalize(StrSubclass("x"))
    assert caught.value.message == UNSUPPORTED


def test_policy_and_limit_are_read_at_run_time_but_the_decomposer_at_build_time(warnings):
    block = MultiQueryRoutingPipeline(decomposer_of([]), RecordingRouter())
    pipeline = block.build()
    block.on_empty_decomposition = "error"
    block.decomposer = decomposer_of(["never used"])
    with pytest.raises(RAGRuntimeError):
        asyncio.run(pipeline.invoke({"query": "q"}))
    block.on_empty_decomposition = "passthrough"
    block.router = RecordingRouter(lambda query: "swapped")
    assert asyncio.run(pipeline.invoke({"query": "q"}))["routing_plan"] == [SubQueryRoute(sub_query="q", route="swapped")]


def test_non_integer_limit_fails_the_cut_with_the_pipelines_default_handling(warnings):
    block = MultiQueryRoutingPipeline(decomposer_of(["a", "b", "c"]), RecordingRouter(), max_sub_queries=2.5)
    with pytest.raises(PipelineRuntimeError) as caught:
        run(block)
    assert isinstance(caught.value.__cause__, TypeError)
    assert warnings() == ["Truncating decomposed sub-queries from 3 to max_sub_queries=2.5."]


@pytest.mark.parametrize(
    "route_of, cause",
    [(lambda query: 7, pydantic.ValidationError), (lambda query: None, pydantic.ValidationError)],
    ids=["int route", "None route"],
)
def test_non_string_routes_fail_in_the_route_step(route_of, cause):
    with pytest.raises(PipelineRuntimeError) as caught:
        run(MultiQueryRoutingPipeline(decomposer_of(["a"]), RecordingRouter(route_of)))
    assert isinstance(caught.value.__cause__, cause)
    assert "multi_query_routing_route_all" in caught.value.message


def test_failing_router_gets_the_pipelines_default_handling():
    def explode(query):
        raise LookupError("no route")

    with pytest.raises(PipelineRuntimeError) as caught:
        run(MultiQueryRoutingPipeline(decomposer_of(["a"]), RecordingRouter(explode)))
    assert isinstance(caught.value.__cause__, LookupError)


def test_router_is_called_through_run_with_source():
    calls = []

    class RunOnly(BaseRouter):
        async def run(self, **kwargs):
            calls.append(kwargs)
            return "r"

        def _select_route(self, query):
            raise AssertionError("run is the entry point")

    block = MultiQueryRoutingPipeline(decomposer_of(["x"]), RunOnly())
    route = asyncio.run(block._run_router_for_sub_query({"sub_queries": "x", "query": "ignored"}))
    assert route == SubQueryRoute(sub_query="x", route="r") and calls == [{"source": "x"}]


def test_subclass_overrides_reach_built_pipelines():
    class Upper(MultiQueryRoutingPipeline):
        @staticmethod
        def _normalize_sub_queries(value):
            return [v.upper() for v in value]

    state = run(Upper(decomposer_of(["a", "b"]), RecordingRouter()))
    assert state["sub_queries"] == ["A", "B"]


def test_missing_keys_in_the_operation_data_raise_key_errors():
    block = MultiQueryRoutingPipeline(decomposer_of(["a"]), RecordingRouter())
    with pytest.raises(KeyError):
        block._normalize_decomposition({"query": "q"})
    with pytest.raises(KeyError):
        MultiQueryRoutingPipeline(decomposer_of([]), RecordingRouter())._normalize_decomposition({"sub_queries": []})
