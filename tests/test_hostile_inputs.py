"""Every public callable, called with junk: only Python exceptions come out, never a crash.

TARGETS lists each callable once, with arguments of a call that works (it returns, or raises the error its row
declares: a callable whose job is to raise, a run over components that are wrong on purpose); `variants`
derives the hostile calls from it (no arguments, too many, an unknown keyword, and each argument in turn
replaced by every value of HOSTILE). A module that gains public callables adds its rows to TARGETS.
"""

import asyncio
import copy
import inspect
import pkgutil
import types
from dataclasses import dataclass, field
from typing import Any, Callable
from unittest.mock import Mock

import pytest
from langgraph.runtime import Runtime

import orvo_rag
from preset_components import (BERLIN, PARIS, Answering, FixedDecomposer, FixedRouter, IdsAnswer, Keep, ListRetriever,
                               Reverse, Words)
from orvo_core.exceptions import DebugInfo
from orvo_datastore.data_store.base import BaseDataStore, CapabilityType
from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_inference.lm_invoker import EchoLMInvoker
from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.router.router import BaseRouter
from orvo_pipeline.steps import transform
from orvo_pipeline.utils.error_handling import ErrorContext
from orvo_core.schema import Chunk
from orvo_inference.lm_invoker import LMOutput
from orvo_inference.prompt_builder import PromptBuilder
from orvo_inference.request_processor import LMRequestProcessor
from orvo_pipeline.pipeline import Pipeline
from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline, QueryExpansionPipeline, fuse
from orvo_rag.blocks.retrieval._types import AgenticRetrievalState, EvaluationResult, SelectionResult
from orvo_rag.blocks.retrieval.agentic_retrieval_pipeline import OnInsufficientPolicy
from orvo_rag.blocks.retrieval.query_expansion import _QueryExpansionState
from orvo_rag.blocks.retrieval.utils import concat_fusion, resolve_fusion_fn, rrf_fusion
from orvo_rag.blocks.routing import MultiQueryRoutingPipeline, MultiQueryRoutingState, SubQueryRoute
from orvo_rag.core.state import StrategyState
from orvo_rag.core.uses import _UsesSentinel, uses
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.exceptions import (
    BaseRAGError,
    RAGNotImplementedError,
    RAGRuntimeError,
    RAGTypeError,
    RAGValueError,
    SyncCallInEventLoopError,
)
from orvo_rag.core import CompositeStrategy, Strategy, StrategyMeta
from orvo_rag.core.strategy import _check_slot_type
from orvo_rag.query import _validate_query_inputs, query
from orvo_rag.strategies import CRAG, MapReduceRAG, NaiveRAG, RoutedStrategy


class Explodes(Exception):
    """What every hostile method raises."""


def explode(*args, **kwargs):
    raise Explodes("hostile")


def hostile(name, *methods, base=object, value=()):
    """An instance of a new class whose listed methods all raise."""
    return type(name, (base,), dict.fromkeys(methods, explode))(*value)


class CapabilitiesRaise(BaseDataStore):
    @property
    def registered_capabilities(self):
        raise Explodes("capabilities")


class CapabilitiesHostile(BaseDataStore):
    """Capabilities that cannot be searched or shown."""

    registered_capabilities = hostile("Capabilities", "__contains__", "__format__", "__str__", "__repr__", "__iter__")


class CapabilitiesOddText(BaseDataStore):
    """No vector capability, and capabilities whose text is not valid UTF-8 on its own."""

    registered_capabilities = type("Odd", (list,), {"__format__": lambda self, spec: "\ud800"})([CapabilityType.GRAPH])


HOSTILE = [
    ("raising-eq", hostile("RaisingEq", "__eq__", "__ne__")),
    ("raising-hash", hostile("RaisingHash", "__hash__")),
    ("raising-str", hostile("RaisingStr", "__str__", "__format__")),
    ("raising-repr", hostile("RaisingRepr", "__repr__")),
    ("raising-bool", hostile("RaisingBool", "__bool__", "__len__")),
    ("raising-getattribute", hostile("RaisingGetattribute", "__getattribute__")),
    ("str-raising", hostile("RaisingStr", "__eq__", "__hash__", "__str__", "__repr__", "__format__", "strip",
                            base=str, value=("capital",))),
    ("int-raising", hostile("RaisingInt", "__le__", "__lt__", "__eq__", "__index__", "__repr__", "__str__",
                            base=int, value=(3,))),
    ("none", None),
    ("zero", 0),
    ("negative", -1),
    ("huge", 2**100),
    ("nan", float("nan")),
    ("empty-str", ""),
    ("surrogate", "\ud800"),
    ("bytes", b"capital"),
    ("list", [1]),
    ("dict", {"k": "v"}),
    ("object", object()),
    ("class", type),
    ("exception", ValueError("not raised")),
    ("datastore-capabilities-raise", CapabilitiesRaise()),
    ("datastore-capabilities-hostile", CapabilitiesHostile()),
    ("datastore-capabilities-odd-text", CapabilitiesOddText()),
    ("claims-str", Mock(spec=str)),  # passes isinstance(value, str) through `__class__`, yet is no str
]


@dataclass(frozen=True)
class Target:
    id: str
    make: Callable[[], Callable[..., Any]]  # the callable under test, made afresh for every call
    args: tuple = ()
    kwargs: dict = field(default_factory=dict)
    # What the call as given raises, as the classes of the error and of the errors it was raised from,
    # outermost first; empty when it returns.
    raises: tuple = ()


def failed_step(cause):
    """What a pipeline run raises when one of its steps fails with `cause`."""
    return (PipelineRuntimeError, cause)


class CodedError(BaseRAGError):
    """BaseRAGError itself is abstract: its calls are made through a concrete subclass."""

    code = "TEST-CODED"
    default_message = "Something coded went wrong."


class SlotStrategy(Strategy):
    """A strategy with one slot."""

    retriever: BaseDataStore | None = orvo_rag.core.uses()

    def _build_pipeline(self):
        return Answering()


class Branches(CompositeStrategy):
    def _validate_branches(self):
        pass

    def _build_composite_pipeline(self):
        return Answering()


STORE = InMemoryDataStore(["Paris is the capital of France."])
LM = EchoLMInvoker()
HANDLER_ARGS = (ValueError("v"), {"user_query": "q"}, Runtime(context={}),
                ErrorContext(step_name="s", step_kind="transform", error=ValueError("v"), state={}))
CODED = [RAGNotImplementedError, RAGRuntimeError, RAGTypeError, RAGValueError, SyncCallInEventLoopError]


class PlainRunRouter(BaseRouter):
    """A router whose `run` is not a coroutine function: it hands back the route itself."""

    def run(self, **kwargs):
        return "r"

    def _select_route(self, query):
        return "r"


def routed(output, route="r", max_sub_queries=4, policy="passthrough"):
    """Runs a routing block once over the given decomposer output and route."""
    block = MultiQueryRoutingPipeline(FixedDecomposer(lambda: output), FixedRouter(lambda query: route),
                                      max_sub_queries, policy)
    return block.build().invoke({"query": "q"})


ROUTING_BLOCK = MultiQueryRoutingPipeline(FixedDecomposer(lambda: ["a", "b"]), FixedRouter(lambda query: "r"))

# Preset strategies over small stand-in components; their own hostile inputs are components of the wrong
# kind, classifiers that raise or give odd truth values, and routers whose answers cannot be looked up.
def answer_pipeline(text):
    return Pipeline([transform(operation=lambda data: text, input_states=[], output_state="response", name="answer")])


def truth_raises(question):
    return hostile("Verdict", "__bool__", "__len__")


async def raises_when_awaited(question):
    raise Explodes("classifier")


def routed_by_classifier(classifier):
    return RoutedStrategy().add_branch("a", classifier, answer_pipeline("a")).add_branch(
        "b", lambda question: True, answer_pipeline("b"))


def routed_by_router(pick):
    return RoutedStrategy().set_router(FixedRouter(pick)).add_branch("a", branch=answer_pipeline("a")).add_branch(
        "b", branch=answer_pipeline("b"))


def naive_rag():
    return NaiveRAG(ListRetriever(), IdsAnswer()).with_relevance_filter(Keep(list)).with_reranker(Reverse())


def crag():
    return CRAG(ListRetriever(), IdsAnswer()).with_relevance_evaluator(Keep(lambda c: c[:1])).with_reranker(Reverse())


def map_reduce_rag():
    return MapReduceRAG(Words(), ListRetriever(), IdsAnswer(), "concat", 2)

class FixedRetriever:
    """A retriever whose `retrieve` hands back `answer()` (or raises what it raises)."""

    def __init__(self, answer):
        self.answer = answer

    async def retrieve(self, query, top_k):
        return self.answer()


def select_some(query, chunks, selected_chunk_limit):
    return {"selected_chunks": chunks[:selected_chunk_limit]}


def judge(query, chunks):
    return {"is_sufficient": False}


def agentic_run(answer, selector=select_some, evaluator=judge, policy="empty"):
    """Runs an agentic retrieval block once over the given retriever answer and stages."""
    block = AgenticRetrievalPipeline(FixedRetriever(lambda: answer), selector, evaluator, max_rounds=2, top_k=2,
                                     on_insufficient=policy)
    return block.build().invoke({"query": "q"})


def expansion_run(queries, chunk_lists, fuse_fn="concat"):
    """Runs a query-expansion block once over fixed queries and the chunk lists its retriever gives."""

    async def retriever(query, query_filter=None, top_k=None, threshold=None):
        return chunk_lists

    pipeline = QueryExpansionPipeline(FixedDecomposer(lambda: queries), fuse_fn).build(retriever)
    return pipeline.invoke({"user_query": "q"}, context={"top_k": 2, "threshold": None})


CHUNKS = [Chunk(id="a"), Chunk(id="b"), Chunk(id="c")]
AGENTIC = AgenticRetrievalPipeline(FixedRetriever(lambda: CHUNKS), select_some, judge)
AGENTIC_DATA = {"query": "q", "top_k": 2, "candidate_chunks": CHUNKS, "selected_chunk_limit": 2,
                "selected_chunks": CHUNKS[:1], "evaluation": EvaluationResult(is_sufficient=False), "round_idx": 0,
                "initial_top_k": 2, "max_rounds": 2}

TARGETS = [
    Target("uses", lambda: uses, ("slot",)),
    Target("_UsesSentinel", lambda: _UsesSentinel, ("slot",)),
    Target("_UsesSentinel.__init__", lambda: _UsesSentinel.__init__, (uses(), "slot")),
    Target("_UsesSentinel.__repr__", lambda: _UsesSentinel.__repr__, (uses(),)),
    Target("_UsesSentinel.__bool__", lambda: _UsesSentinel.__bool__, (uses(),)),
    Target("StrategyState", lambda: StrategyState, (), {"user_query": "q", "query_filter": {"lang": "en"}}),
    Target("BaseRAGError", lambda: CodedError, ("message",)),
    *[Target(cls.__name__, lambda cls=cls: cls, ("message",), {"debug_info": DebugInfo()}) for cls in CODED],
    Target("PassThroughBaseErrorHandler", lambda: PassThroughBaseErrorHandler),
    Target("PassThroughBaseErrorHandler._handle", lambda: PassThroughBaseErrorHandler()._handle, HANDLER_ARGS,
           raises=failed_step(ValueError)),
    Target("query", lambda: query, ("capital", STORE, LM, 1)),
    Target("_validate_query_inputs", lambda: _validate_query_inputs, ("capital", STORE, LM, 1)),
    Target("_check_slot_type", lambda: _check_slot_type, (STORE, BaseDataStore | None)),
    Target("StrategyMeta", lambda: StrategyMeta, ("Made", (Strategy,), {"__module__": __name__})),
    Target("StrategyMeta._generate_with_method", lambda: StrategyMeta._generate_with_method,
           (type("Host", (), {}), "slot", int)),
    Target("Strategy.with_<slot>", lambda: SlotStrategy().with_retriever, (STORE,)),
    Target("Strategy.run", lambda: SlotStrategy().run, ("capital", 3), {"threshold": 0.5}),
    Target("Strategy.arun", lambda: SlotStrategy().arun, ("capital", 3), {"query_filter": {"k": "v"}}),
    Target("Strategy.build", lambda: SlotStrategy().build),
    Target("Strategy.as_tool", lambda: SlotStrategy().as_tool, ("name", "description")),
    Target("Strategy.describe", lambda: SlotStrategy.describe),
    Target("Strategy.__getattr__", lambda: SlotStrategy().__getattr__, ("with_retriever",)),
    Target("CompositeStrategy.build", lambda: Branches().build),
    Target("CompositeStrategy.__init_subclass__", lambda: Branches.__init_subclass__),
    Target("function.__reduce__", lambda: concat_fusion.__reduce__),
    Target("with_<slot>.__reduce__", lambda: SlotStrategy.__dict__["with_retriever"].__reduce__),
    Target("copy.deepcopy-of-a-preset", lambda: copy.deepcopy, (MapReduceRAG(Words(), ListRetriever(), IdsAnswer()),)),
    Target("importer.find_spec", lambda: orvo_rag.__loader__.find_spec, ("orvo_rag.constants", None)),
    Target("importer.create_module", lambda: orvo_rag.__loader__.create_module,
           (orvo_rag.__loader__.find_spec("orvo_rag.constants", None),)),
    Target("importer.exec_module", lambda: orvo_rag.__loader__.exec_module, (types.ModuleType("orvo_rag.constants"),)),
    Target("package-finder", lambda: type(pkgutil.get_importer(orvo_rag.__path__[0])), (orvo_rag.__path__[0],)),
    Target("package-finder.find_spec", lambda: pkgutil.get_importer(orvo_rag.__path__[0]).find_spec,
           ("orvo_rag.constants", None)),
    Target("package-finder.iter_modules", lambda: pkgutil.get_importer(orvo_rag.__path__[0]).iter_modules,
           ("orvo_rag.",)),
    Target("SubQueryRoute", lambda: SubQueryRoute, (), {"sub_query": "a", "route": "r"}),
    Target("MultiQueryRoutingState", lambda: MultiQueryRoutingState, (),
           {"query": "q", "sub_queries": ["a"], "routing_plan": [SubQueryRoute(sub_query="a", route="r")]}),
    Target("MultiQueryRoutingPipeline", lambda: MultiQueryRoutingPipeline,
           (FixedDecomposer(list), FixedRouter(str), 2, "error")),
    Target("MultiQueryRoutingPipeline.build", lambda: ROUTING_BLOCK.build),
    Target("MultiQueryRoutingPipeline._normalize_sub_queries", lambda: MultiQueryRoutingPipeline._normalize_sub_queries,
           (["a", "b"],)),
    Target("MultiQueryRoutingPipeline._normalize_decomposition", lambda: ROUTING_BLOCK._normalize_decomposition,
           ({"query": "q", "sub_queries": ["a", "b"]},)),
    Target("MultiQueryRoutingPipeline._run_router_for_sub_query", lambda: ROUTING_BLOCK._run_router_for_sub_query,
           ({"sub_queries": "a"},)),
    # A whole run, with each of the decomposer's output, the route, the cap and the policy made hostile.
    Target("routing-run", lambda: routed, (["a", "b", "c", "d", "e"], "r", 4, "passthrough")),
    Target("NaiveRAG", lambda: NaiveRAG, (ListRetriever(), IdsAnswer())),
    Target("NaiveRAG.with_query_expansion", lambda: naive_rag().with_query_expansion,
           (QueryExpansionPipeline(Words()),)),
    Target("NaiveRAG.run", lambda: naive_rag().run, ("capital",), {"top_k": 2, "query_filter": {"lang": "en"}}),
    Target("NaiveRAG._build_retrieve_step", lambda: NaiveRAG._build_retrieve_step,
           (QueryExpansionPipeline(Words()), ListRetriever())),
    Target("NaiveRAG.run-wrong-components", lambda: NaiveRAG("a retriever?", 42).run, ("capital",),
           raises=failed_step(TypeError)),
    Target("CRAG", lambda: CRAG, (ListRetriever(), IdsAnswer())),
    Target("CRAG.run", lambda: crag().with_web_retriever(ListRetriever()).run, ("capital",), {"top_k": 2}),
    Target("CRAG.run-wrong-components", lambda: CRAG(object(), None).with_relevance_evaluator(Keep(list)).run,
           ("capital",), raises=failed_step(TypeError)),
    Target("CRAG.run-evaluator-gives-no-length", lambda: crag().with_relevance_evaluator(Keep(lambda c: None)).run,
           ("capital",), raises=failed_step(TypeError)),
    Target("CRAG._decide_retrieval", lambda: crag()._decide_retrieval, ("capital", [PARIS, BERLIN])),
    Target("CRAG._route_decision_op", lambda: crag()._route_decision_op, ({"query": "capital", "chunks": [PARIS]},)),
    Target("CRAG._unexpected_route_op", lambda: CRAG._unexpected_route_op, ({"retrieval_decision": "odd"},),
           raises=(RAGRuntimeError,)),
    Target("CRAG._build_generate_steps", lambda: crag()._build_generate_steps, ("chunks", "relevant")),
    Target("MapReduceRAG", lambda: MapReduceRAG, (Words(), ListRetriever(), IdsAnswer(), "concat", 2)),
    Target("MapReduceRAG.run", lambda: map_reduce_rag().run, ("capital cities",), {"top_k": 2}),
    Target("MapReduceRAG.arun", lambda: map_reduce_rag().arun, ("capital cities",), {"top_k": 2}),
    Target("MapReduceRAG.run-wrong-components", lambda: MapReduceRAG(1, 2, 3).run, ("capital",),
           raises=failed_step(TypeError)),
    Target("MapReduceRAG._validate_top_k", lambda: MapReduceRAG._validate_top_k, (2, "top_k")),
    Target("RoutedStrategy", lambda: RoutedStrategy),
    Target("RoutedStrategy.add_branch", lambda: RoutedStrategy().add_branch, ("a", lambda q: True, Pipeline())),
    Target("RoutedStrategy.set_router", lambda: RoutedStrategy().set_router, (FixedRouter(str),)),
    Target("RoutedStrategy.run", lambda: routed_by_classifier(lambda q: False).run, ("capital",)),
    Target("RoutedStrategy.run-classifier-raises", lambda: routed_by_classifier(explode).run, ("capital",),
           raises=failed_step(Explodes)),
    Target("RoutedStrategy.run-classifier-truth-raises", lambda: routed_by_classifier(truth_raises).run, ("capital",),
           raises=failed_step(Explodes)),
    Target("RoutedStrategy.run-classifier-raises-when-awaited", lambda: routed_by_classifier(raises_when_awaited).run,
           ("capital",), raises=failed_step(Explodes)),
    Target("RoutedStrategy.run-classifier-not-callable", lambda: routed_by_classifier("yes").run, ("capital",),
           raises=failed_step(TypeError)),
    Target("RoutedStrategy.run-router-answers-unhashable", lambda: routed_by_router(lambda q: ["a"]).run, ("capital",),
           raises=failed_step(TypeError)),
    Target("RoutedStrategy.run-router-answer-hash-raises",
           lambda: routed_by_router(lambda q: hostile("Route", "__hash__")).run, ("capital",),
           raises=failed_step(Explodes)),
    Target("RoutedStrategy.run-branches-not-pipelines",
           lambda: RoutedStrategy().add_branch("a", lambda q: True, 42).add_branch("b", lambda q: True, "p").run,
           ("capital",), raises=failed_step(AttributeError)),
    Target("RoutedStrategy._select_branch_name", lambda: routed_by_classifier(lambda q: False)._select_branch_name,
           ({"query": "capital"},)),
    Target("RoutedStrategy._raise_no_matching_branch", lambda: RoutedStrategy._raise_no_matching_branch,
           ({"routed_branch": "x", "user_query": "q"},), raises=(RAGRuntimeError,)),
    Target("RoutedStrategy._to_branch_pipeline", lambda: RoutedStrategy._to_branch_pipeline, (naive_rag(),)),
    Target("rrf_fusion", lambda: rrf_fusion, ([CHUNKS, CHUNKS[1:]], 60)),
    Target("concat_fusion", lambda: concat_fusion, ([CHUNKS, CHUNKS[1:]],)),
    Target("resolve_fusion_fn", lambda: resolve_fusion_fn, ("concat",)),
    Target("fuse", lambda: fuse, ("rrf", "chunk_lists", "chunks", "fuse_chunks")),
    Target("fuse-operation", lambda: fuse("concat", "chunk_lists", "chunks").operation, ({"chunk_lists": [CHUNKS]},)),
    Target("_QueryExpansionState", lambda: _QueryExpansionState, (), {"user_query": "q", "chunk_lists": [CHUNKS]}),
    Target("QueryExpansionPipeline", lambda: QueryExpansionPipeline, (FixedDecomposer(list), "rrf")),
    Target("QueryExpansionPipeline.build", lambda: QueryExpansionPipeline(FixedDecomposer(list)).build,
           (FixedRetriever(list),)),
    # A whole query-expansion run, with the queries, the retriever's chunk lists and the fusion made hostile.
    Target("expansion-run", lambda: expansion_run, (["a", "b"], [CHUNKS, CHUNKS[:1]], "concat")),
    Target("SelectionResult", lambda: SelectionResult, (), {"selected_chunks": CHUNKS}),
    Target("EvaluationResult", lambda: EvaluationResult, (), {"is_sufficient": True}),
    Target("AgenticRetrievalState", lambda: AgenticRetrievalState, (), {"query": "q", "top_k": 3}),
    Target("OnInsufficientPolicy", lambda: OnInsufficientPolicy, ("empty",)),
    Target("AgenticRetrievalPipeline", lambda: AgenticRetrievalPipeline,
           (FixedRetriever(list), select_some, judge, 2, 10, 20, 5, "empty")),
    Target("AgenticRetrievalPipeline.build", lambda: AGENTIC.build),
    Target("AgenticRetrievalPipeline.normalize-operation", lambda: AGENTIC._build_normalize_state_step().operation,
           ({"query": "q"},)),
    Target("AgenticRetrievalPipeline.finalize-operation", lambda: AGENTIC._build_finalize_step().operation,
           (AGENTIC_DATA,)),
    Target("AgenticRetrievalPipeline._should_continue_loop", lambda: AGENTIC._should_continue_loop, (AGENTIC_DATA,)),
    Target("AgenticRetrievalPipeline._normalize_initial_state", lambda: AGENTIC._normalize_initial_state, ("q",)),
    Target("AgenticRetrievalPipeline._serialize_initial_state", lambda: AGENTIC._serialize_initial_state,
           (AgenticRetrievalState(query="q"),)),
    Target("AgenticRetrievalPipeline._validate_numeric_limits", lambda: AGENTIC._validate_numeric_limits,
           (2, 10, None, 5)),
    Target("AgenticRetrievalPipeline._run_retriever", lambda: AGENTIC._run_retriever, (AGENTIC_DATA,)),
    Target("AgenticRetrievalPipeline._run_selector", lambda: AGENTIC._run_selector, (AGENTIC_DATA,)),
    Target("AgenticRetrievalPipeline._run_evaluator", lambda: AGENTIC._run_evaluator, (AGENTIC_DATA,)),
    Target("AgenticRetrievalPipeline._invoke_stage", lambda: AGENTIC._invoke_stage,
           ("selector", select_some, {"query": "q", "chunks": CHUNKS, "selected_chunk_limit": 1}),
           {"allow_pipeline": False}),
    Target("AgenticRetrievalPipeline._normalize_selection", lambda: AGENTIC._normalize_selection,
           ({"selected_chunks": CHUNKS},)),
    Target("AgenticRetrievalPipeline._normalize_evaluation", lambda: AGENTIC._normalize_evaluation,
           ({"is_sufficient": True},)),
    Target("AgenticRetrievalPipeline._normalize_retrieved_chunks", lambda: AGENTIC._normalize_retrieved_chunks,
           (CHUNKS,)),
    Target("AgenticRetrievalPipeline._prepare_retry", lambda: AGENTIC._prepare_retry, (AGENTIC_DATA,)),
    Target("AgenticRetrievalPipeline._finalize_selected_chunks", lambda: AGENTIC._finalize_selected_chunks,
           ({"is_sufficient": False}, CHUNKS)),
    Target("AgenticRetrievalPipeline._validate_stage_type", lambda: AGENTIC._validate_stage_type, ("selector", judge),
           {"allow_pipeline": True}),
    # A whole agentic run, with the retriever's answer, both stages and the policy made hostile.
    Target("agentic-run", lambda: agentic_run, (CHUNKS, select_some, judge, "empty")),
]


def variants(target):
    """(id, args, kwargs) of the hostile calls to make of one target."""
    yield "no-arguments", (), {}
    yield "too-many", target.args + tuple(target.kwargs.values()) + ("extra",) * 3, {}
    yield "unknown-keyword", target.args, {**target.kwargs, "no_such_parameter": HOSTILE[0][1]}
    for index in range(len(target.args)):
        for name, value in HOSTILE:
            yield f"arg{index}-{name}", target.args[:index] + (value,) + target.args[index + 1 :], target.kwargs
    for key in target.kwargs:
        for name, value in HOSTILE:
            yield f"{key}-{name}", target.args, {**target.kwargs, key: value}


CASES = [
    pytest.param(target, args, kwargs, id=f"{target.id}-{name}")
    for target in TARGETS
    for name, args, kwargs in variants(target)
]


async def settle(awaitable):
    return await awaitable


def causes(error):
    """The classes of `error` and of the errors it was raised from, outermost first."""
    chain = []
    while error is not None:
        chain.append(type(error))
        error = error.__cause__
    return tuple(chain)


@pytest.mark.parametrize("target", TARGETS, ids=[target.id for target in TARGETS])
def test_each_target_works_as_given(target):
    # A call that fails at once would leave its hostile variants stopping at the same first check.
    try:
        result = target.make()(*target.args, **target.kwargs)
        if inspect.isawaitable(result):
            asyncio.run(settle(result))
    except Exception as error:
        assert causes(error) == target.raises, repr(error)
    else:
        assert target.raises == (), "the call returned"


@pytest.mark.parametrize("target, args, kwargs", CASES)
def test_only_python_exceptions_come_out(target, args, kwargs):
    try:
        result = target.make()(*args, **kwargs)
        if inspect.isawaitable(result):
            asyncio.run(settle(result))
    except Exception as error:
        # SystemError is how a C-level fault (a lost error, a stray C++ exception) shows itself.
        assert not isinstance(error, SystemError), repr(error)


def test_capability_text_without_utf8_form_still_gives_the_coded_error():
    with pytest.raises(RAGValueError) as caught:
        _validate_query_inputs("capital", CapabilitiesOddText(), LM, 1)
    assert caught.value.message == (
        "The `datastore` has no vector capability. Register the vector capability (currently registered: \ud800)"
        " and retry."
    )


def generator_failing_midway():
    yield "a"
    raise Explodes("midway")


def raising_route(query):
    raise Explodes("no route")


# What a real decomposer or router may hand back, beyond the generic hostile values.
ODD_STAGES = [
    ("string", lambda: "a, b", FixedRouter(str)),
    ("mapping", lambda: {"a": "b"}, FixedRouter(str)),
    ("bytes", lambda: b"ab", FixedRouter(str)),
    ("bytearray", lambda: bytearray(b"ab"), FixedRouter(str)),
    ("generator", lambda: (q for q in ["a", "b"]), FixedRouter(str)),
    ("generator-failing-midway", generator_failing_midway, FixedRouter(str)),
    ("huge-list", lambda: ["q"] * 200_000, FixedRouter(str)),
    ("huge-list-of-hostile", lambda: [hostile("RaisingStr", "__str__", "__format__")] * 200_000, FixedRouter(str)),
    ("iter-raising", lambda: hostile("IterRaising", "__iter__"), FixedRouter(str)),
    ("iter-not-an-iterator", lambda: type("BadIter", (), {"__iter__": lambda self: 42})(), FixedRouter(str)),
    ("empty", list, FixedRouter(str)),
    ("router-raises", lambda: ["a"], FixedRouter(raising_route)),
    ("router-returns-int", lambda: ["a"], FixedRouter(len)),
    ("router-returns-none", lambda: ["a"], FixedRouter(lambda query: None)),
    ("router-returns-hostile-str", lambda: ["a"],
     FixedRouter(lambda query: hostile("RaisingStr", "__eq__", "__hash__", "__str__", base=str, value=("r",)))),
    ("router-run-not-a-coroutine", lambda: ["a"], PlainRunRouter()),
]


@pytest.mark.parametrize("policy", ["passthrough", "error"])
@pytest.mark.parametrize("make, router", [case[1:] for case in ODD_STAGES], ids=[case[0] for case in ODD_STAGES])
def test_routing_block_survives_odd_stages(make, router, policy):
    block = MultiQueryRoutingPipeline(FixedDecomposer(make), router, 3, policy)
    try:
        asyncio.run(block.build().invoke({"query": "q"}))
    except Exception as error:
        assert not isinstance(error, SystemError), repr(error)


class Unhashable(list):
    """A value pydantic does not look at, for chunk ids that cannot be hashed."""


def chunk_with_id(value):
    return Chunk.model_construct(id=value)


def raising_stage(**kwargs):
    raise Explodes("stage")


async def async_raising_stage(**kwargs):
    raise Explodes("async stage")


class AwaitRaises:
    def __await__(self):
        raise Explodes("await")


class BrokenProcessor(LMRequestProcessor):
    """A request processor whose `process` hands back `output()`."""

    def __init__(self, output):
        super().__init__(PromptBuilder(system_template="", user_template="{query}"), EchoLMInvoker())
        self.output = output

    async def process(self, **kwargs):
        return self.output()


def not_a_coroutine_retrieve():
    class Sync:
        def retrieve(self, query, top_k):
            return CHUNKS

    return Sync()


HOSTILE_VALUE = hostile("Hostile", "__getattribute__", "__iter__", "__len__", "__bool__", "__eq__", "__hash__")

# What retrievers and stages of an agentic block may hand back or do, beyond the generic hostile values.
ODD_AGENTIC = [
    ("retriever-none", None, select_some, judge),
    ("retriever-tuple", tuple(CHUNKS), select_some, judge),
    ("retriever-dicts", [{"id": "a"}], select_some, judge),
    ("retriever-hostile", HOSTILE_VALUE, select_some, judge),
    ("retriever-list-of-hostile", [HOSTILE_VALUE], select_some, judge),
    ("retriever-unhashable-ids", [chunk_with_id(Unhashable([1]))] * 3, select_some, judge),
    ("retriever-generator", (chunk for chunk in CHUNKS), select_some, judge),
    ("selector-none", CHUNKS, lambda **kwargs: None, judge),
    ("selector-bare-list", CHUNKS, lambda **kwargs: CHUNKS, judge),
    ("selector-wrong-chunks", CHUNKS, lambda **kwargs: {"selected_chunks": [1, "a"]}, judge),
    ("selector-unhashable-ids", CHUNKS, lambda **kwargs: {"selected_chunks": [chunk_with_id(Unhashable())]}, judge),
    ("selector-hostile", CHUNKS, lambda **kwargs: HOSTILE_VALUE, judge),
    ("selector-raises", CHUNKS, raising_stage, judge),
    ("selector-async-raises", CHUNKS, async_raising_stage, judge),
    ("selector-await-raises", CHUNKS, lambda **kwargs: AwaitRaises(), judge),
    ("selector-takes-no-keywords", CHUNKS, lambda: None, judge),
    ("selector-processor-raises", CHUNKS, BrokenProcessor(lambda: 1 / 0), judge),
    ("selector-processor-without-output", CHUNKS, BrokenProcessor(object), judge),
    ("selector-processor-hostile", CHUNKS, BrokenProcessor(lambda: HOSTILE_VALUE), judge),
    ("selector-pipeline", CHUNKS, type("CallablePipeline", (Pipeline,), {"__call__": explode})(), judge),
    ("evaluator-none", CHUNKS, select_some, lambda **kwargs: None),
    ("evaluator-maybe", CHUNKS, select_some, lambda **kwargs: {"is_sufficient": "maybe"}),
    ("evaluator-hostile-verdict", CHUNKS, select_some, lambda **kwargs: {"is_sufficient": HOSTILE_VALUE}),
    ("evaluator-raises", CHUNKS, select_some, raising_stage),
    ("evaluator-failing-pipeline", CHUNKS, select_some, Pipeline(steps=[fuse(explode, "query", "x")])),
    ("evaluator-processor-none", CHUNKS, select_some, BrokenProcessor(lambda: LMOutput())),
]


@pytest.mark.parametrize("policy", ["empty", "best_effort"])
@pytest.mark.parametrize("answer, selector, evaluator", [case[1:] for case in ODD_AGENTIC],
                         ids=[case[0] for case in ODD_AGENTIC])
def test_agentic_block_survives_odd_retrievers_and_stages(answer, selector, evaluator, policy):
    try:
        asyncio.run(settle(agentic_run(answer, selector, evaluator, policy)))
    except Exception as error:
        assert not isinstance(error, SystemError), repr(error)


@pytest.mark.parametrize(
    "retriever, cause",
    [(FixedRetriever(lambda: 1 / 0), ZeroDivisionError), (not_a_coroutine_retrieve(), TypeError),
     (object(), AttributeError), (None, AttributeError)],
    ids=["raises", "not-awaitable", "no-retrieve", "none"],
)
def test_agentic_block_survives_a_retriever_that_raises_or_is_not_awaitable(retriever, cause):
    block = AgenticRetrievalPipeline(retriever, select_some, judge)
    with pytest.raises(PipelineRuntimeError) as caught:
        asyncio.run(settle(block.build().invoke({"query": "q"})))
    assert causes(caught.value) == failed_step(cause)


# What a query-expansion run may meet: chunk lists that are not lists, ids that cannot be hashed, a fusion
# that raises.
ODD_EXPANSION = [
    ("lists-none", None, "concat"),
    ("lists-int", 3, "rrf"),
    ("lists-of-none", [None, None], "concat"),
    ("lists-of-hostile", [HOSTILE_VALUE], "concat"),
    ("lists-hostile", HOSTILE_VALUE, "rrf"),
    ("chunks-without-id", [[object()]], "concat"),
    ("unhashable-ids", [[chunk_with_id(Unhashable([1]))], [chunk_with_id({"k": 1})]], "concat"),
    ("unhashable-ids-rrf", [[chunk_with_id(Unhashable([1]))]], "rrf"),
    ("hostile-ids", [[chunk_with_id(HOSTILE_VALUE)], [chunk_with_id(HOSTILE_VALUE)]], "concat"),
    ("fusion-raises", [CHUNKS], explode),
    ("fusion-returns-hostile", [CHUNKS], lambda chunk_lists: HOSTILE_VALUE),
    ("huge-overlapping", [CHUNKS * 20_000, CHUNKS * 20_000], "concat"),
]


@pytest.mark.parametrize("chunk_lists, fuse_fn", [case[1:] for case in ODD_EXPANSION],
                         ids=[case[0] for case in ODD_EXPANSION])
def test_query_expansion_survives_odd_chunk_lists_and_fusions(chunk_lists, fuse_fn):
    try:
        asyncio.run(settle(expansion_run(["a", "b"], chunk_lists, fuse_fn)))
    except Exception as error:
        assert not isinstance(error, SystemError), repr(error)
