"""The agentic retrieval block: its models, configuration, stage invocation, output checks and loop.

The table at the end holds every message the retrieval blocks raise, byte for byte, with class, debug
information and cause.
"""

import asyncio
import inspect
import types
from collections.abc import Callable

import pytest
from orvo_core.exceptions import BaseError, DebugInfo
from orvo_core.schema import Chunk, Component
from orvo_inference.lm_invoker import EchoLMInvoker, LMOutput
from orvo_inference.prompt_builder import PromptBuilder
from orvo_inference.request_processor import LMRequestProcessor
from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.pipeline import Pipeline
from orvo_pipeline.steps import transform
from pydantic import BaseModel, ValidationError

from orvo_rag.blocks.retrieval import _types
from orvo_rag.blocks.retrieval import agentic_retrieval_pipeline as arp
from orvo_rag.blocks.retrieval._types import AgenticRetrievalState, EvaluationResult, SelectionResult
from orvo_rag.blocks.retrieval.agentic_retrieval_pipeline import AgenticRetrievalPipeline, OnInsufficientPolicy
from orvo_rag.blocks.retrieval.query_expansion import QueryExpansionPipeline
from orvo_rag.blocks.retrieval.steps import fuse
from orvo_rag.blocks.retrieval.utils import resolve_fusion_fn
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.exceptions import RAGRuntimeError, RAGTypeError, RAGValueError

CHUNKS = [Chunk(id=f"c{i}") for i in range(40)]
STATE_FIELDS = ["query", "initial_top_k", "top_k", "max_rounds", "selected_chunk_limit", "round_idx",
                "candidate_chunks", "selected_chunks", "evaluation"]
STEP_NAMES = ["agentic_retrieval_normalize_state", "agentic_retrieval_loop", "agentic_retrieval_finalize"]
BODY_NAMES = ["agentic_retrieval_retrieve", "agentic_retrieval_select", "agentic_retrieval_evaluate",
              "agentic_retrieval_prepare_retry"]
SELECTOR_KINDS = "Component, LMRequestProcessor, or Callable"
EVALUATOR_KINDS = "Component, LMRequestProcessor, Pipeline, or Callable"


class Retriever:
    """Hands back the first `top_k` chunks (or `answer`) and records every call's keywords."""

    def __init__(self, answer=None):
        self.answer = answer
        self.calls = []

    async def retrieve(self, **kwargs):
        self.calls.append(kwargs)
        return CHUNKS[: kwargs["top_k"]] if self.answer is None else self.answer


def select_first(query, chunks, selected_chunk_limit):
    return {"selected_chunks": chunks[:selected_chunk_limit]}


def never_enough(query, chunks):
    return {"is_sufficient": False}


def enough(query, chunks):
    return {"is_sufficient": True}


def block(retriever=None, selector=select_first, evaluator=never_enough, **config):
    return AgenticRetrievalPipeline(Retriever() if retriever is None else retriever, selector, evaluator, **config)


def run(block_or_pipeline, query="what is retrieved?"):
    pipeline = block_or_pipeline.build() if isinstance(block_or_pipeline, AgenticRetrievalPipeline) else block_or_pipeline
    return asyncio.run(pipeline.invoke({"query": query}))


def settle(value):
    return asyncio.run(_await(value)) if inspect.isawaitable(value) else value


async def _await(value):
    return await value


# ---- models ----------------------------------------------------------------------------------------


def test_state_defaults_and_field_order():
    state = AgenticRetrievalState(query="q")
    assert list(AgenticRetrievalState.model_fields) == STATE_FIELDS
    assert (state.initial_top_k, state.top_k, state.max_rounds, state.selected_chunk_limit, state.round_idx) == (0,) * 5
    assert state.candidate_chunks == [] and state.selected_chunks == []
    assert type(state.evaluation) is EvaluationResult and state.evaluation.is_sufficient is False
    other = AgenticRetrievalState(query="q")
    assert other.candidate_chunks is not state.candidate_chunks
    assert other.selected_chunks is not state.selected_chunks
    assert other.evaluation is not state.evaluation


def test_models_are_plain_pydantic_models_with_text_annotations():
    for model in (SelectionResult, EvaluationResult, AgenticRetrievalState):
        assert model.__bases__ == (BaseModel,)
        assert all(field.description is None for field in model.model_fields.values())
        assert model.__module__ == "orvo_rag.blocks.retrieval._types"
    assert SelectionResult.__doc__.startswith("Normalized selector output.\n\nAttributes:")
    assert EvaluationResult.__doc__.startswith("Normalized evaluator output.\n\nAttributes:")
    assert AgenticRetrievalState.__doc__.startswith("Pipeline state for bounded agentic retrieval.\n\nAttributes:")
    assert AgenticRetrievalState.__annotations__["evaluation"] == "EvaluationResult"
    assert SelectionResult.__annotations__ == {"selected_chunks": "list[Chunk]"}
    assert not hasattr(_types, "__all__")


def test_the_evaluation_factory_looks_the_class_up_when_called(monkeypatch):
    factory = AgenticRetrievalState.model_fields["evaluation"].default_factory
    assert factory.__qualname__ == "AgenticRetrievalState.<lambda>" and factory.__name__ == "<lambda>"
    assert str(inspect.signature(factory)) == "()"
    made = []
    monkeypatch.setattr(_types, "EvaluationResult", lambda **kwargs: made.append(kwargs) or "made")
    assert factory() == "made" and made == [{"is_sufficient": False}]


@pytest.mark.parametrize(
    "make, valid",
    [
        (lambda: AgenticRetrievalState(), False),
        (lambda: AgenticRetrievalState(query="q", top_k=-3, max_rounds=0), True),
        (lambda: AgenticRetrievalState(query="q", top_k="many"), False),
        (lambda: AgenticRetrievalState(query="q", selected_chunk_limit=1, selected_chunks=CHUNKS[:3]), True),
        (lambda: SelectionResult(selected_chunks=[]), True),
        (lambda: SelectionResult(), False),
        (lambda: SelectionResult(selected_chunks=[{"nope": 1}, 3]), False),
        (lambda: EvaluationResult(), False),
        (lambda: EvaluationResult(is_sufficient="yes"), True),
    ],
)
def test_models_validate_as_annotated(make, valid):
    if valid:
        make()
    else:
        with pytest.raises(ValidationError):
            make()


# ---- module constants, policy, class layout ----------------------------------------------------------


def test_module_constants_and_policy():
    assert arp._NORMALIZED_STATE_OUTPUTS == ["initial_top_k", "top_k", "round_idx", "max_rounds",
                                             "selected_chunk_limit", "candidate_chunks", "selected_chunks",
                                             "evaluation"]
    assert arp.__annotations__ == {"_NORMALIZED_STATE_OUTPUTS": "list[str]"}
    constants = {name: getattr(arp, name) for name in dir(arp) if name.startswith("_STATE_")}
    assert constants == {f"_STATE_{field.upper()}": field for field in STATE_FIELDS}
    assert [(m.name, m.value) for m in OnInsufficientPolicy] == [("BEST_EFFORT", "best_effort"), ("EMPTY", "empty")]
    assert OnInsufficientPolicy.EMPTY == "empty" and isinstance(OnInsufficientPolicy.EMPTY, str)
    assert OnInsufficientPolicy.__module__ == arp.__name__
    assert not hasattr(arp, "__all__")


def test_stage_aliases_are_unions_of_the_stage_kinds():
    callable_any = Callable[..., arp.Any]
    assert isinstance(arp.SelectorStage, types.UnionType)
    assert arp.SelectorStage.__args__ == (Component, LMRequestProcessor, callable_any)
    assert arp.EvaluatorStage.__args__ == (Component, LMRequestProcessor, Pipeline, callable_any)


MEMBERS = ["__init__", "build", "_build_normalize_state_step", "_build_retrieve_step", "_build_select_step",
           "_build_evaluate_step", "_build_prepare_retry_step", "_build_finalize_step", "_should_continue_loop",
           "_normalize_initial_state", "_serialize_initial_state", "_validate_numeric_limits", "_run_retriever",
           "_run_selector", "_run_evaluator", "_invoke_stage", "_normalize_selection", "_normalize_evaluation",
           "_normalize_retrieved_chunks", "_prepare_retry", "_finalize_selected_chunks", "_validate_stage_type"]


def test_class_members_in_order_with_their_kinds():
    own = [name for name in vars(AgenticRetrievalPipeline) if name in MEMBERS]
    assert own == MEMBERS
    statics = {name for name, value in vars(AgenticRetrievalPipeline).items() if isinstance(value, staticmethod)}
    assert statics == {"_serialize_initial_state", "_validate_numeric_limits"}
    coroutines = {name for name in MEMBERS if inspect.iscoroutinefunction(getattr(AgenticRetrievalPipeline, name))}
    assert coroutines == {"_run_retriever", "_run_selector", "_run_evaluator", "_invoke_stage"}
    assert inspect.iscoroutinefunction(block()._invoke_stage)
    assert AgenticRetrievalPipeline.__bases__ == (object,)


@pytest.mark.parametrize(
    "member, text",
    [
        ("__init__", "(self, retriever: 'BaseRetriever', selector: 'SelectorStage', evaluator: 'EvaluatorStage', "
                     "max_rounds: 'int' = 2, top_k: 'int' = 10, max_top_k: 'int | None' = None, "
                     "selected_chunk_limit: 'int' = 5, on_insufficient: 'OnInsufficientPolicy | str' = "
                     "<OnInsufficientPolicy.BEST_EFFORT: 'best_effort'>) -> 'None'"),
        ("build", "(self) -> 'Pipeline'"),
        ("_build_finalize_step", "(self) -> 'Any'"),
        ("_should_continue_loop", "(self, state: 'dict[str, Any]') -> 'bool'"),
        ("_normalize_initial_state", "(self, query: 'str') -> 'AgenticRetrievalState'"),
        ("_serialize_initial_state", "(state: 'AgenticRetrievalState') -> "
                                     "'tuple[int, int, int, int, int, list[Chunk], list[Chunk], EvaluationResult]'"),
        ("_validate_numeric_limits", "(max_rounds: 'int', top_k: 'int', max_top_k: 'int | None', "
                                     "selected_chunk_limit: 'int') -> 'None'"),
        ("_run_evaluator", "(self, data: 'dict[str, Any]') -> 'EvaluationResult'"),
        ("_invoke_stage", "(self, stage_name: 'str', stage: 'SelectorStage | EvaluatorStage', "
                          "kwargs: 'dict[str, Any]', *, allow_pipeline: 'bool') -> 'Any'"),
        ("_normalize_retrieved_chunks", "(self, payload: 'Any') -> 'list[Chunk]'"),
        ("_prepare_retry", "(self, data: 'dict[str, Any]') -> 'tuple[int, int]'"),
        ("_finalize_selected_chunks", "(self, evaluation: 'EvaluationResult | dict[str, Any]', "
                                      "selected_chunks: 'list[Chunk]') -> 'list[Chunk]'"),
        ("_validate_stage_type", "(self, stage_name: 'str', stage: 'Any', *, allow_pipeline: 'bool') -> 'None'"),
    ],
)
def test_signatures(member, text):
    assert str(inspect.signature(getattr(AgenticRetrievalPipeline, member))) == text


# ---- configuration -----------------------------------------------------------------------------------


def test_defaults_and_stored_attributes():
    retriever = Retriever()
    made = AgenticRetrievalPipeline(retriever, select_first, never_enough)
    assert vars(made) == {"retriever": retriever, "selector": select_first, "evaluator": never_enough,
                          "max_rounds": 2, "top_k": 10, "max_top_k": None, "selected_chunk_limit": 5,
                          "on_insufficient": OnInsufficientPolicy.BEST_EFFORT}
    assert list(vars(made)) == ["retriever", "selector", "evaluator", "max_rounds", "top_k", "max_top_k",
                                "selected_chunk_limit", "on_insufficient"]


@pytest.mark.parametrize(
    "config",
    [
        {"top_k": 50},
        {"top_k": 10, "max_top_k": 10},
        {"top_k": 2.5},
        {"max_rounds": True, "top_k": 1.0},
        {"max_top_k": 12.5, "top_k": 12},
    ],
)
def test_limits_that_pass_are_stored_unchanged(config):
    made = block(**config)
    for key, value in config.items():
        assert getattr(made, key) is value


@pytest.mark.parametrize("policy, member", [
    ("empty", OnInsufficientPolicy.EMPTY), ("best_effort", OnInsufficientPolicy.BEST_EFFORT),
    (OnInsufficientPolicy.EMPTY, OnInsufficientPolicy.EMPTY)])
def test_policy_converts_to_the_member(policy, member):
    assert block(on_insufficient=policy).on_insufficient is member


@pytest.mark.parametrize("retriever", [None, 42, object()])
def test_the_retriever_is_never_validated(retriever):
    assert AgenticRetrievalPipeline(retriever, select_first, never_enough).retriever is retriever


class StageComponent(Component):
    def __init__(self, output=None):
        self.output = output
        self.calls = []

    async def _run(self, **kwargs):
        self.calls.append(kwargs)
        return self.output


class RecordingProcessor(LMRequestProcessor):
    def __init__(self, structured_output):
        super().__init__(PromptBuilder(system_template="", user_template="{query}"), EchoLMInvoker())
        self.structured_output = structured_output
        self.calls = []

    async def process(self, **kwargs):
        self.calls.append(kwargs)
        return LMOutput(response="text", structured_output=self.structured_output)


class ProcessorAndComponent(RecordingProcessor, Component):
    def _run(self, **kwargs):
        raise AssertionError("a request processor is called through process")


async def async_enough(query, chunks):
    return {"is_sufficient": True}


EVALUATOR_PIPELINE = Pipeline(steps=[transform(operation=lambda data: bool(data["chunks"]), input_states=["chunks"],
                                               output_state="is_sufficient")])


@pytest.mark.parametrize(
    "stage",
    [select_first, async_enough, StageComponent(), RecordingProcessor({}), print, dict, block().build,
     lambda **kwargs: None],
    ids=["function", "coroutine-function", "component", "request-processor", "builtin", "class", "bound-method",
         "lambda"],
)
def test_stages_of_every_accepted_kind_are_accepted(stage):
    made = block(selector=stage, evaluator=stage)
    assert made.selector is stage and made.evaluator is stage


class CallablePipeline(Pipeline):
    def __call__(self, **kwargs):
        raise AssertionError("a pipeline stage is never called")


def test_a_pipeline_is_a_stage_kind_for_the_evaluator_only():
    assert block(evaluator=EVALUATOR_PIPELINE).evaluator is EVALUATOR_PIPELINE
    with pytest.raises(RAGTypeError, match="selector"):
        block(selector=EVALUATOR_PIPELINE)
    callable_pipeline = CallablePipeline(steps=[])
    assert block(selector=callable_pipeline).selector is callable_pipeline  # accepted only as a callable


@pytest.mark.parametrize(
    "config, message",
    [
        ({"max_rounds": 0, "top_k": 0}, "Invalid `max_rounds`. Set it to 1 or more and retry."),
        ({"max_rounds": 1, "top_k": 0}, "Invalid `top_k`. Set it to 1 or more and retry."),
        ({"top_k": 10, "max_top_k": 0}, "Invalid `max_top_k`. Set it to 1 or more, or omit it, and retry."),
        ({"top_k": 10, "max_top_k": 9}, "Invalid `max_top_k`. Set it to at least `top_k`, or omit it, and retry."),
        ({"selected_chunk_limit": 0, "on_insufficient": "EMPTY"},
         "Invalid `selected_chunk_limit`. Set it to 1 or more and retry."),
        ({"max_rounds": False}, "Invalid `max_rounds`. Set it to 1 or more and retry."),
        ({"top_k": 0.5}, "Invalid `top_k`. Set it to 1 or more and retry."),
        ({"on_insufficient": "EMPTY", "selector": 1},
         "Invalid `on_insufficient`. Use 'best_effort' or 'empty' and retry."),
        ({"selector": 1, "evaluator": 1}, f"Invalid `selector` type. Pass a {SELECTOR_KINDS} and retry."),
        ({"evaluator": 1}, f"Invalid `evaluator` type. Pass a {EVALUATOR_KINDS} and retry."),
    ],
    ids=["rounds-before-top-k", "top-k", "max-top-k-floor", "max-top-k-below-top-k", "chunk-limit-before-policy",
         "false-is-zero", "float", "policy-before-stages", "selector-before-evaluator", "evaluator"],
)
def test_the_first_failing_check_in_order_is_raised(config, message):
    with pytest.raises((RAGValueError, RAGTypeError)) as caught:
        block(**config)
    assert str(caught.value) == message


@pytest.mark.parametrize("config", [{"max_rounds": "two"}, {"top_k": None}, {"max_top_k": "x"}])
def test_uncomparable_limits_raise_the_hosts_type_error(config):
    with pytest.raises(TypeError) as caught:
        block(**config)
    assert not isinstance(caught.value, BaseError)


def test_the_stage_checks_run_on_the_stored_attributes_through_self():
    seen = []

    class Checked(AgenticRetrievalPipeline):
        @staticmethod
        def _validate_numeric_limits(**kwargs):
            seen.append(("limits", kwargs))

        def _validate_stage_type(self, stage_name, stage, *, allow_pipeline):
            seen.append((stage_name, stage is getattr(self, stage_name), allow_pipeline, self.on_insufficient))

    Checked(None, 1, 2, max_rounds=-5)
    assert seen == [
        ("limits", {"max_rounds": -5, "top_k": 10, "max_top_k": None, "selected_chunk_limit": 5}),
        ("selector", True, False, OnInsufficientPolicy.BEST_EFFORT),
        ("evaluator", True, True, OnInsufficientPolicy.BEST_EFFORT),
    ]


# ---- the normalize step -----------------------------------------------------------------------------


def test_normalize_step_shape():
    made = block()
    step = made._build_normalize_state_step()
    assert step.name == "agentic_retrieval_normalize_state"
    assert list(step.call_kwargs) == ["operation", "input_states", "output_state", "name", "error_handler"]
    assert step.input_states == ["query"]
    assert step.output_state is arp._NORMALIZED_STATE_OUTPUTS
    assert type(step.error_handler) is PassThroughBaseErrorHandler
    assert made._build_normalize_state_step().error_handler is not step.error_handler


def test_normalize_step_resets_the_loop_from_the_blocks_current_configuration():
    made = block(top_k=7, max_rounds=3, selected_chunk_limit=4)
    operation = made._build_normalize_state_step().operation
    values = operation({"query": "q", "round_idx": 5})
    assert values[:5] == (7, 7, 0, 3, 4)
    assert values[5] == [] and values[6] == [] and values[7] == EvaluationResult(is_sufficient=False)
    made.top_k = 20
    assert operation({"query": "q"})[:2] == (20, 20)
    with pytest.raises(KeyError):
        operation({})
    with pytest.raises(ValidationError):
        operation({"query": 3})


def test_normalize_initial_state_and_serialize():
    made = block(top_k=3, max_rounds=2, selected_chunk_limit=1)
    state = made._normalize_initial_state("q")
    assert isinstance(state, AgenticRetrievalState)
    assert (state.query, state.initial_top_k, state.top_k, state.max_rounds, state.selected_chunk_limit) == (
        "q", 3, 3, 2, 1)
    state.round_idx = 9
    assert AgenticRetrievalPipeline._serialize_initial_state(state) == (
        3, 3, 9, 2, 1, state.candidate_chunks, state.selected_chunks, state.evaluation)


# ---- stage invocation ---------------------------------------------------------------------------------


SELECT_ARGS = {"query": "q", "chunks": CHUNKS[:3], "selected_chunk_limit": 2}


def invoke(stage, kwargs=SELECT_ARGS, allow_pipeline=False, name="selector"):
    return settle(block()._invoke_stage(name, stage, dict(kwargs), allow_pipeline=allow_pipeline))


def test_a_request_processor_is_awaited_with_the_arguments_as_keywords():
    processor = RecordingProcessor({"selected_chunks": []})
    assert invoke(processor) == {"selected_chunks": []}
    assert processor.calls == [SELECT_ARGS]
    both = ProcessorAndComponent(False)
    assert invoke(both) is False  # not None: handed back for normalisation
    assert both.calls == [SELECT_ARGS]


def test_a_component_runs_with_the_arguments_as_keywords():
    component = StageComponent(output="raw")
    assert invoke(component, {"query": "q", "chunks": []}, allow_pipeline=True, name="evaluator") == "raw"
    assert component.calls == [{"query": "q", "chunks": []}]


def test_a_pipeline_evaluator_is_invoked_with_the_argument_dict_as_its_state():
    seen = []
    pipeline = Pipeline(steps=[transform(operation=lambda data: seen.append(dict(data)) or True,
                                         input_states=None, output_state="is_sufficient")])
    final = invoke(pipeline, {"query": "q", "chunks": CHUNKS[:1]}, allow_pipeline=True, name="evaluator")
    assert seen == [{"query": "q", "chunks": CHUNKS[:1]}]
    assert final["is_sufficient"] is True


def test_plain_callables_are_awaited_only_when_they_return_an_awaitable():
    assert invoke(lambda **kwargs: kwargs) == SELECT_ARGS
    assert invoke(async_enough, {"query": "q", "chunks": []}) == {"is_sufficient": True}
    future_result = asyncio.run(_await(_future_stage()))
    assert future_result == "from a future"


async def _future_stage():
    loop = asyncio.get_running_loop()

    def stage(**kwargs):
        future = loop.create_future()
        loop.call_soon(future.set_result, "from a future")
        return future

    return await block()._invoke_stage("selector", stage, {}, allow_pipeline=False)


def test_awaitability_is_asked_of_inspect_at_call_time(monkeypatch):
    asked = []
    monkeypatch.setattr(arp.inspect, "isawaitable", lambda value: asked.append(value) or False)
    coroutine = block()._invoke_stage("selector", lambda **kwargs: "plain", {}, allow_pipeline=False)
    assert asyncio.run(_await(coroutine)) == "plain"
    assert asked == ["plain"]


def test_keywords_the_stage_does_not_take_fail_with_the_hosts_type_error():
    with pytest.raises(TypeError, match="selected_chunk_limit"):
        invoke(lambda query, chunks: None)


def test_a_mapping_of_arguments_that_is_not_a_dict_is_spread_like_a_mapping():
    class Mapping:
        def keys(self):
            return ["query"]

        def __getitem__(self, key):
            return "q"

    assert settle(block()._invoke_stage("selector", lambda **kw: kw, Mapping(), allow_pipeline=False)) == {"query": "q"}


class NoKeys:
    pass


class KeysRaise:
    def keys(self):
        raise AttributeError("keys", "raised by the mapping itself")


@pytest.mark.parametrize("kwargs", [5, NoKeys(), KeysRaise()], ids=["int", "no-keys", "keys-raises-its-own"])
def test_what_cannot_be_spread_is_refused_as_python_refuses_it(kwargs):
    def stage(**kw):
        return kw

    with pytest.raises((TypeError, AttributeError)) as python:
        stage(**kwargs)
    with pytest.raises(type(python.value)) as native:
        settle(block()._invoke_stage("selector", stage, kwargs, allow_pipeline=False))
    assert native.value.args == python.value.args
    assert native.value.__context__ is python.value.__context__ is None


# ---- output checks ------------------------------------------------------------------------------------


class ChunkList(list):
    pass


def test_retrieved_chunks_come_back_as_a_new_plain_list_of_the_same_objects():
    made = block()
    given = ChunkList(CHUNKS[:3])
    normalized = made._normalize_retrieved_chunks(given)
    assert type(normalized) is list and normalized is not given
    assert all(a is b for a, b in zip(normalized, given)) and len(normalized) == 3
    assert made._normalize_retrieved_chunks([]) == []


@pytest.mark.parametrize("payload", [tuple(CHUNKS[:2]), [{"id": "x"}], None, [CHUNKS[0], "c1"], iter(CHUNKS[:1])])
def test_retrieved_data_that_is_not_a_list_of_chunks_is_refused(payload):
    with pytest.raises(RAGValueError) as caught:
        block()._normalize_retrieved_chunks(payload)
    assert caught.value.debug_info is None and caught.value.__cause__ is None


@pytest.mark.parametrize("payload", [SelectionResult(selected_chunks=CHUNKS[:1]), {"selected_chunks": CHUNKS[:1]},
                                     {"selected_chunks": CHUNKS[:1], "extra": 1}])
def test_selections_that_validate_are_accepted(payload):
    assert block()._normalize_selection(payload).selected_chunks == CHUNKS[:1]


@pytest.mark.parametrize("payload", [EvaluationResult(is_sufficient=True), {"is_sufficient": True},
                                     {"is_sufficient": 1}])
def test_evaluations_that_validate_are_accepted(payload):
    assert block()._normalize_evaluation(payload).is_sufficient is True


def test_other_errors_of_validation_pass_unchanged(monkeypatch):
    def broken(payload):
        raise KeyError("not pydantic")

    monkeypatch.setattr(SelectionResult, "model_validate", broken)
    with pytest.raises(KeyError):
        block()._normalize_selection({})


def test_validation_reads_the_model_from_the_module_at_call_time(monkeypatch):
    class Looser(BaseModel):
        is_sufficient: bool = True

    monkeypatch.setattr(arp, "EvaluationResult", Looser)
    assert block()._normalize_evaluation({}).is_sufficient is True


# ---- stage operations ---------------------------------------------------------------------------------


def test_stage_operations_read_the_state_and_call_the_stages():
    seen = []
    retriever = Retriever()

    def selector(**kwargs):
        seen.append(("selector", kwargs))
        return {"selected_chunks": kwargs["chunks"]}  # more than the limit: kept as it is

    def evaluator(**kwargs):
        seen.append(("evaluator", kwargs))
        return EvaluationResult(is_sufficient=True)

    made = block(retriever, selector, evaluator)
    data = {"query": "q", "top_k": 3, "candidate_chunks": CHUNKS[:4], "selected_chunk_limit": 1,
            "selected_chunks": CHUNKS[:2]}
    assert settle(made._run_retriever(data)) == CHUNKS[:3]
    assert retriever.calls == [{"query": "q", "top_k": 3}]
    assert settle(made._run_selector(data)) == CHUNKS[:4]
    assert settle(made._run_evaluator(data)) == EvaluationResult(is_sufficient=True)
    assert seen == [("selector", {"query": "q", "chunks": CHUNKS[:4], "selected_chunk_limit": 1}),
                    ("evaluator", {"query": "q", "chunks": CHUNKS[:2]})]
    assert list(seen[0][1]) == ["query", "chunks", "selected_chunk_limit"]


def test_stage_operations_go_through_overridable_methods():
    calls = []

    class Traced(AgenticRetrievalPipeline):
        async def _invoke_stage(self, stage_name, stage, kwargs, *, allow_pipeline):
            calls.append((stage_name, allow_pipeline))
            return {"selected_chunks": [], "is_sufficient": True}

        def _normalize_retrieved_chunks(self, payload):
            calls.append("retrieved")
            return "normalized"

    made = Traced(Retriever(), select_first, never_enough)
    data = {"query": "q", "top_k": 1, "candidate_chunks": [], "selected_chunk_limit": 1, "selected_chunks": []}
    assert settle(made._run_retriever(data)) == "normalized"
    settle(made._run_selector(data)), settle(made._run_evaluator(data))
    assert calls == ["retrieved", ("selector", False), ("evaluator", True)]


# ---- the loop -----------------------------------------------------------------------------------------


def test_build_composes_normalize_loop_finalize():
    made = block()
    first, second = made.build(), made.build()
    assert isinstance(first, Pipeline) and first is not second
    assert first.state_type is AgenticRetrievalState
    assert [step.name for step in first.steps] == STEP_NAMES
    loop = first.steps[1]
    assert loop.kind == "while_do" and list(loop.call_kwargs) == ["body", "condition", "name"]
    assert [step.name for step in loop.body] == BODY_NAMES
    assert loop.condition == made._should_continue_loop
    steps_of = lambda pipeline: [pipeline.steps[0], *pipeline.steps[1].body, pipeline.steps[2]]  # noqa: E731
    assert all(type(step.error_handler) is PassThroughBaseErrorHandler for step in steps_of(first))
    assert all(a is not b and a.error_handler is not b.error_handler
               for a, b in zip(steps_of(first), steps_of(second)))


@pytest.mark.parametrize(
    "builder, name, operation, inputs, output",
    [
        ("_build_retrieve_step", "agentic_retrieval_retrieve", "_run_retriever", ["query", "top_k"],
         "candidate_chunks"),
        ("_build_select_step", "agentic_retrieval_select", "_run_selector",
         ["query", "candidate_chunks", "selected_chunk_limit"], "selected_chunks"),
        ("_build_evaluate_step", "agentic_retrieval_evaluate", "_run_evaluator", ["query", "selected_chunks"],
         "evaluation"),
        ("_build_prepare_retry_step", "agentic_retrieval_prepare_retry", "_prepare_retry",
         ["evaluation", "round_idx", "top_k", "initial_top_k"], ["round_idx", "top_k"]),
        ("_build_finalize_step", "agentic_retrieval_finalize", None, ["evaluation", "selected_chunks"],
         "selected_chunks"),
    ],
)
def test_step_builders(builder, name, operation, inputs, output):
    made = block()
    step = getattr(made, builder)()
    assert step.name == name and step.kind == "transform"
    assert list(step.call_kwargs) == ["operation", "input_states", "output_state", "name", "error_handler"]
    assert step.input_states == inputs and step.output_state == output
    if operation is not None:
        assert step.operation == getattr(made, operation)
    else:
        lambda_ = step.operation
        assert lambda_.__name__ == "<lambda>" and lambda_.__doc__ is None and lambda_.__annotations__ == {}
        assert lambda_.__qualname__ == "AgenticRetrievalPipeline._build_finalize_step.<locals>.<lambda>"


def test_growing_top_k_with_a_cap_and_every_verdict_insufficient():
    retriever = Retriever()
    final = run(block(retriever, top_k=10, max_top_k=25, max_rounds=4))
    assert [call["top_k"] for call in retriever.calls] == [10, 20, 25, 25]
    assert final["round_idx"] == 4 and final["top_k"] == 25
    assert final["selected_chunks"] == CHUNKS[:5]


def test_without_a_cap_the_defaults_run_two_rounds():
    retriever = Retriever()
    final = run(block(retriever))
    assert [call["top_k"] for call in retriever.calls] == [10, 20]
    assert final["round_idx"] == 2 and final["top_k"] == 30 and final["initial_top_k"] == 10


@pytest.mark.parametrize("policy, expected", [(OnInsufficientPolicy.EMPTY, []), ("best_effort", CHUNKS[:5])])
def test_the_policy_decides_what_an_insufficient_loop_returns(policy, expected):
    final = run(block(top_k=10, max_top_k=25, max_rounds=4, on_insufficient=policy))
    assert final["selected_chunks"] == expected


@pytest.mark.parametrize("policy", ["empty", "best_effort"])
def test_a_sufficient_first_round_stops_the_loop_and_keeps_the_selection(policy):
    retriever = Retriever()
    final = run(block(retriever, evaluator=enough, on_insufficient=policy))
    assert len(retriever.calls) == 1
    assert final["round_idx"] == 0 and final["top_k"] == 10
    assert final["selected_chunks"] == CHUNKS[:5]
    assert final["evaluation"] == EvaluationResult(is_sufficient=True)


def test_one_round_at_most_when_max_rounds_is_one():
    retriever = Retriever()
    final = run(block(retriever, max_rounds=1))
    assert len(retriever.calls) == 1 and final["round_idx"] == 1 and final["top_k"] == 20


def test_the_selection_is_never_cut_to_the_limit():
    final = run(block(selector=lambda query, chunks, selected_chunk_limit: {"selected_chunks": chunks},
                      evaluator=enough, selected_chunk_limit=2))
    assert final["selected_chunks"] == CHUNKS[:10]


def test_a_sufficient_verdict_in_a_later_round():
    verdicts = iter([False, False, True])
    retriever = Retriever()
    final = run(block(retriever, evaluator=lambda query, chunks: {"is_sufficient": next(verdicts)}, max_rounds=5,
                      top_k=2, on_insufficient="empty"))
    assert [call["top_k"] for call in retriever.calls] == [2, 4, 6]
    assert final["round_idx"] == 2 and final["top_k"] == 6 and final["selected_chunks"] == CHUNKS[:5]


def test_stages_of_other_kinds_in_a_run():
    processor = RecordingProcessor({"selected_chunks": CHUNKS[:1]})
    final = run(block(selector=processor, evaluator=EVALUATOR_PIPELINE))
    assert processor.calls == [{"query": "what is retrieved?", "chunks": CHUNKS[:10], "selected_chunk_limit": 5}]
    assert final["evaluation"] == EvaluationResult(is_sufficient=True)
    component = StageComponent(output={"is_sufficient": False})
    final = run(block(evaluator=component, max_rounds=3))
    assert len(component.calls) == 3 and final["round_idx"] == 3


@pytest.mark.parametrize("evaluation", [{"is_sufficient": True}, EvaluationResult(is_sufficient=True)])
def test_retry_condition_and_finalize_read_a_dict_or_a_model(evaluation):
    made = block(on_insufficient="empty")
    data = {"evaluation": evaluation, "round_idx": 1, "top_k": 20, "initial_top_k": 10, "max_rounds": 5}
    assert made._prepare_retry(data) == (1, 20)
    assert made._should_continue_loop(data) is False
    assert made._finalize_selected_chunks(evaluation, CHUNKS[:2]) == CHUNKS[:2]


def test_retry_arithmetic_and_condition_with_an_insufficient_verdict():
    made = block(max_top_k=None)
    data = {"evaluation": {"is_sufficient": False}, "round_idx": 1, "top_k": 20, "initial_top_k": 7, "max_rounds": 2}
    assert made._prepare_retry(data) == (2, 27)
    assert made._should_continue_loop(data) is True
    made.max_top_k = 25
    assert made._prepare_retry(data) == (2, 25)
    made.max_top_k = 27
    assert made._prepare_retry(data) == (2, 27)
    assert made._should_continue_loop({**data, "round_idx": 2}) is False
    float_data = {**data, "round_idx": 1.5}
    assert made._prepare_retry(float_data) == (2.5, 27)


def test_finalize_returns_the_same_list_or_a_new_empty_one():
    selection = CHUNKS[:2]
    assert block()._finalize_selected_chunks({"is_sufficient": False}, selection) is selection
    emptying = block(on_insufficient="empty")
    first, second = (emptying._finalize_selected_chunks({"is_sufficient": False}, selection) for _ in range(2))
    assert first == [] and first is not second


def test_a_change_of_the_block_after_build_reaches_the_built_pipeline():
    retriever = Retriever()
    made = block(retriever, max_rounds=1)
    pipeline = made.build()
    made.top_k = 20
    made.on_insufficient = OnInsufficientPolicy.EMPTY
    final = run(pipeline)
    assert retriever.calls[0]["top_k"] == 20 and final["selected_chunks"] == []
    made.evaluator = enough
    assert run(pipeline)["selected_chunks"] == CHUNKS[:5]


def test_coded_errors_reach_the_caller_as_raised_and_others_are_wrapped():
    with pytest.raises(RAGValueError, match="The `retriever` returned unsupported data"):
        run(block(Retriever(answer=tuple(CHUNKS))))
    with pytest.raises(RAGValueError, match="The `selector` returned unsupported data") as caught:
        run(block(selector=lambda **kwargs: CHUNKS[:2]))
    assert isinstance(caught.value.__cause__, ValidationError)

    def failing(**kwargs):
        raise ZeroDivisionError("stage failed")

    with pytest.raises(PipelineRuntimeError) as caught:
        run(block(evaluator=failing))
    assert isinstance(caught.value.__cause__, ZeroDivisionError)
    with pytest.raises(PipelineRuntimeError):
        run(block(retriever=object()))
    with pytest.raises(PipelineRuntimeError):
        run(block(top_k=2.5))  # the state model refuses it when the run starts


def test_each_round_awaits_its_stages_one_after_another():
    order = []

    class Slow:
        async def retrieve(self, query, top_k):
            order.append("retrieve")
            await asyncio.sleep(0)
            return CHUNKS[:top_k]

    async def selector(**kwargs):
        order.append("select")
        await asyncio.sleep(0)
        return {"selected_chunks": kwargs["chunks"][:1]}

    async def evaluator(**kwargs):
        order.append("evaluate")
        return {"is_sufficient": False}

    run(block(Slow(), selector, evaluator, max_rounds=2))
    assert order == ["retrieve", "select", "evaluate"] * 2


# ---- every message, byte for byte -----------------------------------------------------------------------


ERRORS = [
    # (id, call, class, message, debug (class_name, error_type) or None, cause class or None)
    ("unknown-fusion", lambda: resolve_fusion_fn("nope"), RAGValueError,
     "Unknown fusion strategy 'nope'. Use a registered fusion strategy name and retry.", None, None),
    ("invalid-fusion", lambda: resolve_fusion_fn(3), RAGTypeError,
     "Invalid fusion function. Pass a fusion strategy name or a callable and retry.", None, None),
    ("fuse-unknown", lambda: fuse("x", "in", "out"), RAGValueError,
     "Unknown fusion strategy 'x'. Use a registered fusion strategy name and retry.", None, None),
    ("expansion-fusion", lambda: QueryExpansionPipeline(None, fuse_fn=object()), RAGTypeError,
     "Invalid fusion function. Pass a fusion strategy name or a callable and retry.", None, None),
    ("missing-retriever", lambda: QueryExpansionPipeline(None).build(None), RAGRuntimeError,
     "Missing `retriever`. Pass a retriever to QueryExpansionPipeline and retry.", None, None),
    ("max-rounds", lambda: block(max_rounds=0), RAGValueError,
     "Invalid `max_rounds`. Set it to 1 or more and retry.", None, None),
    ("top-k", lambda: block(top_k=0), RAGValueError, "Invalid `top_k`. Set it to 1 or more and retry.", None, None),
    ("max-top-k-floor", lambda: block(max_top_k=-1), RAGValueError,
     "Invalid `max_top_k`. Set it to 1 or more, or omit it, and retry.", None, None),
    ("max-top-k-relation", lambda: block(top_k=5, max_top_k=4), RAGValueError,
     "Invalid `max_top_k`. Set it to at least `top_k`, or omit it, and retry.", None, None),
    ("chunk-limit", lambda: block(selected_chunk_limit=0), RAGValueError,
     "Invalid `selected_chunk_limit`. Set it to 1 or more and retry.", None, None),
    ("policy", lambda: block(on_insufficient="EMPTY"), RAGValueError,
     "Invalid `on_insufficient`. Use 'best_effort' or 'empty' and retry.", ("RAGValueError", "ValueError"), ValueError),
    ("policy-none", lambda: block(on_insufficient=None), RAGValueError,
     "Invalid `on_insufficient`. Use 'best_effort' or 'empty' and retry.", ("RAGValueError", "ValueError"), ValueError),
    ("selector-type", lambda: block(selector=1), RAGTypeError,
     "Invalid `selector` type. Pass a Component, LMRequestProcessor, or Callable and retry.", None, None),
    ("evaluator-type", lambda: block(evaluator="x"), RAGTypeError,
     "Invalid `evaluator` type. Pass a Component, LMRequestProcessor, Pipeline, or Callable and retry.", None, None),
    ("retriever-data", lambda: run(block(Retriever(answer="text"))), RAGValueError,
     "The `retriever` returned unsupported data. Make it return list[Chunk]-compatible data and retry.", None, None),
    ("retriever-element", lambda: block()._normalize_retrieved_chunks([CHUNKS[0], {"id": "x"}]), RAGValueError,
     "The `retriever` returned unsupported data. Make it return list[Chunk]-compatible data and retry.", None, None),
    ("selector-data", lambda: run(block(selector=lambda **kwargs: CHUNKS)), RAGValueError,
     "The `selector` returned unsupported data. Make it return SelectionResult-compatible data and retry.",
     ("RAGValueError", "ValidationError"), ValidationError),
    ("evaluator-data", lambda: run(block(evaluator=lambda **kwargs: "yes")), RAGValueError,
     "The `evaluator` returned unsupported data. Make it return EvaluationResult-compatible data and retry.",
     ("RAGValueError", "ValidationError"), ValidationError),
    ("evaluation-in-retry", lambda: block()._prepare_retry({"evaluation": None}), RAGValueError,
     "The `evaluator` returned unsupported data. Make it return EvaluationResult-compatible data and retry.",
     ("RAGValueError", "ValidationError"), ValidationError),
    ("evaluation-in-condition", lambda: block()._should_continue_loop({"evaluation": []}), RAGValueError,
     "The `evaluator` returned unsupported data. Make it return EvaluationResult-compatible data and retry.",
     ("RAGValueError", "ValidationError"), ValidationError),
    ("evaluation-in-finalize", lambda: block()._finalize_selected_chunks({}, []), RAGValueError,
     "The `evaluator` returned unsupported data. Make it return EvaluationResult-compatible data and retry.",
     ("RAGValueError", "ValidationError"), ValidationError),
    ("selector-no-output", lambda: run(block(selector=RecordingProcessor(None))), RAGValueError,
     "`selector` returned no structured output. Configure its LMRequestProcessor to return structured output and "
     "retry.", None, None),
    ("evaluator-no-output", lambda: run(block(evaluator=RecordingProcessor(None))), RAGValueError,
     "`evaluator` returned no structured output. Configure its LMRequestProcessor to return structured output and "
     "retry.", None, None),
    ("selector-stage-at-run", lambda: run(block(selector=CallablePipeline(steps=[]))), RAGTypeError,
     "Invalid `selector` type. Pass a Component, LMRequestProcessor, or Callable and retry.", None, None),
    ("evaluator-stage-at-run", lambda: invoke(3, allow_pipeline=True, name="evaluator"), RAGTypeError,
     "Invalid `evaluator` type. Pass a Component, LMRequestProcessor, Pipeline, or Callable and retry.", None, None),
    ("stage-name-as-given", lambda: invoke(None, name="judge"), RAGTypeError,
     "Invalid `judge` type. Pass a Component, LMRequestProcessor, or Callable and retry.", None, None),
]


@pytest.mark.parametrize("call, error_class, message, debug, cause",
                         [row[1:] for row in ERRORS], ids=[row[0] for row in ERRORS])
def test_every_message(call, error_class, message, debug, cause):
    with pytest.raises(BaseError) as caught:
        call()
    error = caught.value
    assert type(error) is error_class
    assert str(error) == message and error.message == message and error.args == (message,)
    if debug is None:
        assert error.debug_info is None
    else:
        assert isinstance(error.debug_info, DebugInfo)
        assert (error.debug_info.class_name, error.debug_info.error_type) == debug
        assert error.debug_info.original_message == str(error.__cause__)
    if cause is None:
        assert error.__cause__ is None
    else:
        assert type(error.__cause__) is cause and error.__suppress_context__
        assert error.__context__ is error.__cause__
