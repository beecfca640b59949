"""Tests of the pure-Python stand-ins for the sibling packages (siblings/ on the path)."""

import asyncio
import importlib
import logging

import pytest
from langgraph.runtime import Runtime
from pydantic import BaseModel, ValidationError

from orvo_core.concurrency import syncify
from orvo_core.exceptions import BaseError, DebugInfo
from orvo_core.logging import LoggerManager
from orvo_core.schema import Chunk, Component
from orvo_datastore.data_store.base import BaseDataStore, CapabilityType
from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_generation.relevance_filter import OverlapRelevanceFilter
from orvo_generation.response_synthesizer import ResponseSynthesizer
from orvo_inference.lm_invoker import EchoLMInvoker
from orvo_inference.prompt_builder import PromptBuilder
from orvo_inference.request_processor import LMRequestProcessor
from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.pipeline import Pipeline
from orvo_pipeline.pipeline.states import RAGStateModel
from orvo_pipeline.router import KeywordRouter
from orvo_pipeline.steps import map_reduce, step, subgraph, switch, transform, while_do
from orvo_pipeline.steps.step_error_handler import RaiseStepErrorHandler
from orvo_pipeline.utils.error_handling import ErrorContext
from orvo_retrieval.query_transformer import SplitQueryTransformer
from orvo_retrieval.reranker import OverlapReranker
from orvo_retrieval.retriever import VectorRetriever
from orvo_retrieval.utils import weighted_reciprocal_rank


def run(coroutine):
    return asyncio.run(coroutine)


class CodedError(BaseError, ValueError):
    code = "TEST-CODED"
    default_message = "Something coded went wrong."


class PassBaseErrors(RaiseStepErrorHandler):
    """Lets coded errors through unchanged, the way orvo_rag's own handler does."""

    def _handle(self, error, state, runtime, context):
        if isinstance(error, BaseError):
            raise error
        return super()._handle(error, state, runtime, context)


class Recorder(Component):
    """A component that returns the keywords it was run with."""

    async def _run(self, **kwargs):
        return kwargs


# --- module paths ------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "module, names",
    [
        ("orvo_core.exceptions", ["BaseError", "DebugInfo"]),
        ("orvo_core.schema", ["Chunk", "Component"]),
        ("orvo_core.logging", ["LoggerManager"]),
        ("orvo_core.concurrency", ["syncify"]),
        ("orvo_pipeline.pipeline", ["Pipeline"]),
        ("orvo_pipeline.pipeline.pipeline", ["Pipeline"]),
        ("orvo_pipeline.pipeline.states", ["RAGStateModel"]),
        ("orvo_pipeline.steps", ["step", "transform", "switch", "subgraph", "map_reduce", "while_do"]),
        ("orvo_pipeline.steps.step_error_handler", ["RaiseStepErrorHandler"]),
        ("orvo_pipeline.router.router", ["BaseRouter"]),
        ("orvo_pipeline.alias", ["PipelineState"]),
        ("orvo_pipeline.utils.error_handling", ["ErrorContext"]),
        ("orvo_retrieval.retriever", ["VectorRetriever"]),
        ("orvo_retrieval.retriever.retriever", ["BaseRetriever"]),
        ("orvo_retrieval.reranker.reranker", ["BaseReranker"]),
        ("orvo_retrieval.query_transformer.query_transformer", ["BaseQueryTransformer"]),
        ("orvo_retrieval.utils", ["weighted_reciprocal_rank"]),
        ("orvo_generation.response_synthesizer", ["ResponseSynthesizer"]),
        ("orvo_generation.response_synthesizer.response_synthesizer", ["ResponseSynthesizer"]),
        ("orvo_generation.relevance_filter.relevance_filter", ["BaseRelevanceFilter"]),
        ("orvo_inference.prompt_builder", ["PromptBuilder"]),
        ("orvo_inference.request_processor", ["LMRequestProcessor"]),
        ("orvo_inference.lm_invoker.lm_invoker", ["BaseLMInvoker"]),
        ("orvo_datastore.data_store.base", ["BaseDataStore", "CapabilityType"]),
    ],
)
def test_every_imported_name_exists(module, names):
    loaded = importlib.import_module(module)
    assert [name for name in names if not hasattr(loaded, name)] == []


def test_short_and_long_paths_give_the_same_class():
    from orvo_generation.response_synthesizer.response_synthesizer import ResponseSynthesizer as long_synth
    from orvo_pipeline.pipeline.pipeline import Pipeline as long_pipeline

    assert long_pipeline is Pipeline
    assert long_synth is ResponseSynthesizer


# --- orvo_core ---------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "args, kwargs, message, has_debug_info",
    [
        ((), {}, "Something coded went wrong.", False),
        (("Pass a value and retry.",), {}, "Pass a value and retry.", False),
        (("Wrapped.",), {"debug_info": DebugInfo(class_name="C", error_type="E", original_message="m")}, "Wrapped.", True),
    ],
)
def test_base_error_construction_forms(args, kwargs, message, has_debug_info):
    error = CodedError(*args, **kwargs)
    assert (error.message, str(error), error.code) == (message, message, "TEST-CODED")
    assert (error.debug_info is not None) == has_debug_info


def test_base_error_combines_with_builtins_and_abstract_groups_cannot_be_raised():
    class Group(BaseError, abstract=True):
        pass

    class Concrete(Group, RuntimeError):
        code = "TEST-CONCRETE"

    with pytest.raises(TypeError):
        Group("grouping classes are never raised")
    with pytest.raises(RuntimeError) as caught:
        raise Concrete("boom")
    assert isinstance(caught.value, BaseError)
    assert Concrete.__mro__.index(BaseError) < Concrete.__mro__.index(RuntimeError)
    assert (Group.code, Group.default_message, Concrete("x").default_message) == (None, None, None)


def test_chunk_identity_is_its_id():
    assert {Chunk(id="a", content="x"), Chunk(id="a", content="x")} == {Chunk(id="a", content="x")}
    assert Chunk().id != Chunk().id


def test_syncify_returns_the_result_and_lets_errors_out():
    async def double(value, *, fail=False):
        if fail:
            raise KeyError(value)
        return value * 2

    assert syncify(double)(21) == 42
    with pytest.raises(KeyError):
        syncify(double)(1, fail=True)


def test_logger_manager_hands_out_named_std_loggers(caplog):
    logger = LoggerManager().get_logger("orvo_test.module")
    with caplog.at_level(logging.WARNING, logger="orvo_test.module"):
        logger.warning("degraded")
    assert isinstance(logger, logging.Logger)
    assert [(record.name, record.levelno, record.message) for record in caplog.records] == [
        ("orvo_test.module", logging.WARNING, "degraded")
    ]


# --- composition and step records -----------------------------------------------------------------

def test_pipe_composes_left_to_right_into_new_flat_pipelines():
    a, b, c, d = (transform(operation=dict, name=name) for name in "abcd")

    class State(BaseModel):
        pass

    ab = a | b
    ab.state_type = State
    assert [s.name for s in (ab | c).steps] == ["a", "b", "c"]
    assert [s.name for s in (c | ab).steps] == ["c", "a", "b"]
    assert [s.name for s in (ab | (c | d)).steps] == ["a", "b", "c", "d"]
    assert (ab | c).state_type is State and (c | ab).state_type is State
    assert [s.name for s in ab.steps] == ["a", "b"], "composing must not change its operands"


@pytest.mark.parametrize(
    "make, kind, attributes",
    [
        (lambda: step(len, input_map={"obj": "x"}, output_state="n", name="s"), "step",
         {"component": len, "input_map": {"obj": "x"}, "output_state": "n", "call_args": (len,)}),
        (lambda: transform(operation=len, input_states=["x"], output_state="n", name="s"), "transform",
         {"operation": len, "input_states": ["x"], "input_map": None, "call_args": ()}),
        (lambda: switch(condition=len, branches={"k": []}, default=None, name="s"), "switch",
         {"condition": len, "branches": {"k": []}, "default": None}),
        (lambda: subgraph(subgraph=Pipeline(), output_state_map={"a": "b"}, name="s"), "subgraph",
         {"output_state_map": {"a": "b"}}),
        (lambda: map_reduce(output_state="o", map_func=len, reduce_func=sum, input_map={"q": "qs"}, name="s"),
         "map_reduce", {"output_state": "o", "map_func": len, "reduce_func": sum, "input_map": {"q": "qs"}}),
        (lambda: while_do(body=[], condition=len, name="s"), "while_do", {"body": [], "condition": len}),
    ],
)
def test_steps_keep_name_kind_and_arguments(make, kind, attributes):
    made = make()
    assert (made.name, made.kind, made.error_handler) == ("s", kind, None)
    assert {key: getattr(made, key) for key in attributes} == attributes
    assert "name" in made.call_kwargs and list(made.call_kwargs)[-1] == "name", "keywords kept in call order"


# --- running steps ---------------------------------------------------------------------------------

def test_step_reads_state_then_context_and_leaves_out_unknown_names():
    recorded = step(
        Recorder(),
        input_map={"query": "user_query", "top_k": "top_k", "threshold": "threshold", "lang": "lang", "extra": "nowhere"},
        output_state="seen",
        name="record",
    )
    final = run(Pipeline([recorded]).invoke({"user_query": "q", "lang": "en"}, context={"top_k": 3, "threshold": None, "lang": "de"}))
    assert final["seen"] == {"query": "q", "top_k": 3, "threshold": None, "lang": "en"}


def test_transform_gets_one_dict_awaits_coroutines_and_spreads_tuples():
    async def split(data):
        return data["pair"][0], data["pair"][1]

    pipeline = transform(operation=split, input_states=["pair"], output_state=["left", "right"], name="split") | transform(
        operation=lambda data: data, input_map={"l": "left", "k": "top_k"}, output_state="seen", name="rename"
    )
    final = run(pipeline.invoke({"pair": ("L", "R")}, context={"top_k": 7}))
    assert (final["left"], final["right"], final["seen"]) == ("L", "R", {"l": "L", "k": 7})


def test_switch_runs_the_matching_branch_in_order_else_the_default():
    def mark(label):
        return transform(operation=lambda data: data.get("trail", "") + label, input_states=["trail"], output_state="trail", name=label)

    async def pick(state):
        return state["route"]

    routed = switch(condition=pick, branches={"two": [mark("a"), mark("b")], "one": mark("c")}, default=mark("d"), name="route")
    trails = {route: run(Pipeline([routed]).invoke({"route": route, "trail": ""}))["trail"] for route in ("two", "one", "other")}
    assert trails == {"two": "ab", "one": "c", "other": "d"}
    no_default = switch(condition=pick, branches={}, name="route")
    assert run(Pipeline([no_default]).invoke({"route": "x", "trail": ""}))["trail"] == ""


class NestedState(BaseModel):
    question: str
    answer: str = ""


def test_subgraph_runs_with_the_run_context_and_copies_back_mapped_keys():
    nested = Pipeline(
        [transform(operation=lambda d: f"{d['question']}@{d['k']}", input_map={"question": "question", "k": "top_k"}, output_state="answer")],
        state_type=NestedState,
    )
    mapped = subgraph(subgraph=nested, output_state_map={"answer": "response"}, name="nested")
    final = run(Pipeline([mapped]).invoke({"question": "q"}, context={"top_k": 2}))
    assert final == {"question": "q", "response": "q@2"}
    everything = run(Pipeline([subgraph(subgraph=nested, name="nested")]).invoke({"question": "q"}, context={"top_k": 2}))
    assert everything == {"question": "q", "answer": "q@2"}


def test_map_reduce_maps_the_list_entry_and_reduces_results_in_order(store):
    seen = []

    async def route(data):
        seen.append(data)
        return data["sub"].upper()

    routed = map_reduce(output_state="plan", map_func=route, reduce_func=lambda results: results, input_map={"sub": "subs", "tag": "tag"}, name="route_all")
    final = run(Pipeline([routed]).invoke({"subs": ["a", "b"], "tag": 1}))
    assert (final["plan"], seen) == (["A", "B"], [{"sub": "a", "tag": 1}, {"sub": "b", "tag": 1}])

    # A component map function (a retriever) is run with keywords, one call per query.
    retrieve = map_reduce(
        output_state="chunks", map_func=VectorRetriever(data_store=store), reduce_func=weighted_reciprocal_rank,
        input_map={"query": "queries", "top_k": "top_k"}, name="retrieve_and_fuse",
    )
    final = run(Pipeline([retrieve]).invoke({"queries": ["Paris France", "cats sleep"]}, context={"top_k": 1}))
    assert [chunk.id for chunk in final["chunks"]] == ["paris", "cats"]


def test_while_do_tests_the_condition_before_every_pass():
    bump = transform(operation=lambda d: d["n"] + 1, input_states=["n"], output_state="n", name="bump")
    loop = while_do(body=[bump], condition=lambda state: state["n"] < 3, name="loop")
    assert [run(Pipeline([loop]).invoke({"n": start}))["n"] for start in (0, 5)] == [3, 5]


# --- errors -------------------------------------------------------------------------------------------

def fail_with(error):
    def operation(data):
        raise error

    return operation


def test_default_handling_wraps_the_error_and_chains_it():
    original = KeyError("missing")
    with pytest.raises(PipelineRuntimeError) as caught:
        run(Pipeline([transform(operation=fail_with(original), input_states=[], output_state="x", name="broken")]).invoke({}))
    assert caught.value.__cause__ is original
    assert (caught.value.code, caught.value.debug_info.error_type) == ("ORVO-PIPELINE-RUNTIME", "KeyError")
    assert "broken" in caught.value.message


def test_handler_gets_error_state_runtime_and_context_and_may_resume():
    calls = []

    class Recover(RaiseStepErrorHandler):
        def _handle(self, error, state, runtime, context):
            calls.append((error, state, runtime, context))
            return {"x": "recovered"}

    original = ValueError("bad")
    broken = transform(operation=fail_with(original), input_states=[], output_state="x", name="broken", error_handler=Recover())
    after = transform(operation=lambda d: d["x"] + "!", input_states=["x"], output_state="y", name="after")
    run_context = {"top_k": 4}
    final = run((broken | after).invoke({"q": 1}, context=run_context))

    assert final == {"q": 1, "x": "recovered", "y": "recovered!"}
    [(error, state, runtime, context)] = calls
    assert error is original and state["q"] == 1
    assert isinstance(runtime, Runtime) and runtime.context is run_context
    assert isinstance(context, ErrorContext) and (context.step_name, context.step_kind) == ("broken", "transform")


@pytest.mark.parametrize(
    "error, expected_type",
    [(CodedError("coded"), CodedError), (ValueError("plain"), PipelineRuntimeError)],
)
@pytest.mark.parametrize(
    "wrap",
    [
        lambda inner: inner,
        lambda inner: while_do(body=[inner], condition=lambda state: "x" not in state, name="loop"),
        lambda inner: switch(condition=lambda state: "k", branches={"k": [inner]}, name="switch"),
        lambda inner: subgraph(subgraph=Pipeline([inner]), name="nested"),
    ],
    ids=["top", "while_do", "switch", "subgraph"],
)
def test_inner_step_errors_are_handled_once_however_deeply_nested(error, expected_type, wrap):
    inner = transform(operation=fail_with(error), input_states=[], output_state="x", name="inner", error_handler=PassBaseErrors())
    with pytest.raises(expected_type) as caught:
        run(Pipeline([wrap(inner)]).invoke({}))
    if expected_type is CodedError:
        assert caught.value is error
    else:
        assert caught.value.__cause__ is error, "wrapped by the inner step only, not again by its parent"


def test_a_failing_loop_condition_goes_to_the_loop_steps_handler():
    loop = while_do(body=[], condition=fail_with(RuntimeError("cond")), name="loop")
    with pytest.raises(PipelineRuntimeError, match="'loop'"):
        run(Pipeline([loop]).invoke({}))


# --- invoke and tools -------------------------------------------------------------------------------

class LoopState(BaseModel):
    query: str
    round_idx: int = 0
    evaluation: BaseModel | None = None


def test_invoke_validates_against_the_state_type_and_keeps_objects():
    pipeline = Pipeline([transform(operation=lambda d: d["round_idx"] + 1, input_states=["round_idx"], output_state="round_idx")], state_type=LoopState)
    chunk = Chunk(id="c")
    final = run(pipeline.invoke({"query": "q", "scratch": [chunk]}))
    assert final == {"query": "q", "round_idx": 1, "evaluation": None, "scratch": [chunk]}
    assert final["scratch"][0] is chunk
    with pytest.raises(ValidationError):
        run(pipeline.invoke({"round_idx": 0}))


def test_invoke_accepts_a_model_as_initial_state_without_dumping_nested_objects():
    class State(RAGStateModel):
        picked: Chunk | None = None

    chunk = Chunk(id="c", content="x")
    pipeline = Pipeline([transform(operation=lambda d: d["picked"].id, input_states=["picked"], output_state="response")], state_type=State)
    final = run(pipeline.invoke(initial_state=State(user_query="q", picked=chunk)))
    assert (final["response"], final["picked"], final["chunks"]) == ("c", chunk, [])


def test_as_tool_records_its_description_and_runs_the_pipeline():
    pipeline = Pipeline([transform(operation=lambda d: d["user_query"].upper(), input_states=["user_query"], output_state="response")])
    tool = pipeline.as_tool(name="shout", description="Answers loudly.")
    assert (tool.name, tool.description, tool.pipeline) == ("shout", "Answers loudly.", pipeline)
    assert run(tool(user_query="hi"))["response"] == "HI"


# --- components ------------------------------------------------------------------------------------

@pytest.mark.parametrize(
    "lists, weights, expected",
    [
        ([["a", "b"], ["b", "c"]], None, ["b", "a", "c"]),
        ([["a", "b"], ["c", "d"]], None, ["a", "c", "b", "d"]),
        ([["a", "b"], ["b", "a"]], [1.0, 3.0], ["b", "a"]),
        ([["a", "a", "b"]], None, ["a", "b"]),
        ([], None, []),
    ],
)
def test_weighted_reciprocal_rank_fuses_dedupes_and_keeps_ties_stable(lists, weights, expected):
    chunk_lists = [[Chunk(id=chunk_id) for chunk_id in ids] for ids in lists]
    fused = weighted_reciprocal_rank(chunk_lists, weights=weights, rank_constant=60)
    assert [chunk.id for chunk in fused] == expected


def test_weighted_reciprocal_rank_keeps_the_first_object_and_checks_weights():
    first, again = Chunk(id="a", content="first"), Chunk(id="a", content="again")
    assert weighted_reciprocal_rank([[first], [again]])[0] is first
    with pytest.raises(ValueError):
        weighted_reciprocal_rank([[first]], weights=[1.0, 1.0])


@pytest.mark.parametrize(
    "query, kwargs, expected",
    [
        ("capital of France", {"top_k": 2}, ["paris", "berlin"]),
        ("capital of France", {"top_k": 5, "query_filter": {"lang": "en"}}, ["paris", "cats"]),
        ("capital of France", {"top_k": 5, "query_filter": lambda chunk: chunk.id != "paris"}, ["berlin", "cats"]),
        ("capital of France", {"top_k": 5, "threshold": 0.5}, ["paris", "berlin"]),
        ("unrelated words", {"top_k": 2}, ["paris", "berlin"]),
    ],
)
def test_vector_retriever_ranks_by_word_overlap(store, query, kwargs, expected):
    chunks = run(VectorRetriever(data_store=store).retrieve(query, **kwargs))
    assert [chunk.id for chunk in chunks] == expected


def test_retriever_as_component_answers_a_list_of_queries_with_a_list_per_query(store):
    chunk_lists = run(VectorRetriever(data_store=store).run(query=["Germany", "cats"], query_filter=None, top_k=1, threshold=None))
    assert [[chunk.id for chunk in chunks] for chunks in chunk_lists] == [["berlin"], ["cats"]]
    assert chunk_lists[0][0].score == 1.0 and store.chunks[1].score is None, "scores go on copies"


def test_datastore_capabilities_answer_in_and_format_as_text():
    vector_store, text_store = InMemoryDataStore(), InMemoryDataStore(capabilities=[CapabilityType.FULLTEXT])
    assert CapabilityType.VECTOR in vector_store.registered_capabilities
    assert CapabilityType.VECTOR not in text_store.registered_capabilities
    assert "fulltext" in format(text_store.registered_capabilities, "")
    assert isinstance(vector_store, BaseDataStore)


def test_stuff_synthesis_answers_from_the_first_context_line(store):
    invoker = EchoLMInvoker()
    processor = LMRequestProcessor(
        prompt_builder=PromptBuilder(system_template="", user_template="Context: {context}\n\nQuestion: {query}\n\nAnswer:"),
        lm_invoker=invoker,
    )
    chunks = run(VectorRetriever(data_store=store).retrieve(" capital of Germany ", top_k=2))
    answer = run(ResponseSynthesizer.stuff(lm_request_processor=processor).synthesize(query=" capital of Germany ", chunks=chunks))
    assert answer == "Berlin is the capital of Germany."
    [messages] = invoker.calls
    assert messages == [("user", "Context: Berlin is the capital of Germany.\nParis is the capital of France.\n\n"
                                 "Question:  capital of Germany \n\nAnswer:")]
    assert run(processor.process(query="q")).structured_output is None


def test_structured_output_reaches_the_caller_and_chunks_fill_the_context():
    processor = LMRequestProcessor(prompt_builder=PromptBuilder(user_template="{query}: {context}"), lm_invoker=EchoLMInvoker(structured_output={"is_sufficient": True}))
    output = run(processor.process(query="q", chunks=[Chunk(content="one"), Chunk(content="two")], selected_chunk_limit=1))
    assert (output.response, output.structured_output) == ("q: one", {"is_sufficient": True})


@pytest.mark.parametrize(
    "component, kwargs, expected",
    [
        (SplitQueryTransformer(), {"query": "Paris and cats and "}, ["Paris", "cats"]),
        (SplitQueryTransformer(), {"query": "  "}, ["  "]),
        (KeywordRouter({"geo": ["capital"], "pets": ["cats"]}, default_route="other"), {"source": "Cats nap"}, "pets"),
        (KeywordRouter({"geo": ["capital"]}, default_route="other"), {"source": "weather"}, "other"),
    ],
)
def test_components_run_as_pipeline_steps_would_call_them(component, kwargs, expected):
    assert run(component.run(**kwargs)) == expected


def test_filter_and_reranker_take_chunks_and_query(store):
    chunks = store.chunks
    kept = run(OverlapRelevanceFilter().run(chunks=chunks, query="Germany cats"))
    reranked = run(OverlapReranker().run(chunks=chunks, query="Berlin Germany"))
    assert [chunk.id for chunk in kept] == ["berlin", "cats"]
    assert [chunk.id for chunk in reranked] == ["berlin", "paris", "cats"]
    assert run(KeywordRouter({"geo": ["capital"]}).route("the capital")) == "geo"
