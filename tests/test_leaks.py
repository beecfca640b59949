"""Each public operation, repeated thousands of times, leaves the number of allocated blocks flat.

OPERATIONS lists one repetition of each operation; an `async def` row is awaited, all repetitions inside
one event loop. A module that gains public operations adds its rows here.
"""

import asyncio
import copy
import gc
import importlib.util
import inspect
import logging
import pickle
import pkgutil
import sys

import pytest
from langgraph.runtime import Runtime
from preset_components import (WEB, Answering, FixedDecomposer, FixedRouter, IdsAnswer, Keep, ListRetriever, Reverse,
                               Words)

import orvo_rag
from orvo_core.exceptions import DebugInfo
from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_inference.lm_invoker import EchoLMInvoker
from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.pipeline import Pipeline
from orvo_pipeline.steps import transform
from orvo_pipeline.utils.error_handling import ErrorContext
from orvo_core.schema import Chunk
from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline, QueryExpansionPipeline, fuse
from orvo_rag.blocks.retrieval._types import AgenticRetrievalState
from orvo_rag.blocks.retrieval.utils import concat_fusion, resolve_fusion_fn, rrf_fusion
from orvo_rag.blocks.routing import MultiQueryRoutingPipeline, SubQueryRoute
from orvo_rag.core.state import StrategyState
from orvo_rag.core.uses import _UsesSentinel, uses
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.exceptions import RAGRuntimeError, RAGTypeError, RAGValueError, SyncCallInEventLoopError
from orvo_rag.core import CompositeStrategy, Strategy, uses
from orvo_rag.query import _validate_query_inputs, query
from orvo_rag.strategies import CRAG, MapReduceRAG, NaiveRAG, RoutedStrategy

# Dropping a coroutine unawaited warns, as it does for an `async def`; some rows do it on purpose.
pytestmark = pytest.mark.filterwarnings("ignore:coroutine '.*' was never awaited:RuntimeWarning")

REPEAT = 3000
WARM_UP = 300
ROUNDS = 3
TOLERANCE = 150  # blocks; a leak of one block per repetition would show REPEAT of them

STORE = InMemoryDataStore(["Paris is the capital of France.", "Berlin is the capital of Germany."])
LM = EchoLMInvoker()
CONTEXT = ErrorContext(step_name="s", step_kind="transform", error=ValueError("v"), state={})


def expect(error_class, operation, *args, **kwargs):
    try:
        operation(*args, **kwargs)
    except error_class:
        return
    raise AssertionError(f"{error_class.__name__} was not raised")


def raise_and_catch(error):
    try:
        raise error
    except type(error):
        pass


def failing(data):
    raise RAGValueError("Stop here.")


PIPELINE = Pipeline(steps=[transform(operation=failing, input_states=["user_query"], output_state="x",
                                     error_handler=PassThroughBaseErrorHandler())])


async def awaited_query():
    # A fresh model each time: the echo model keeps every prompt it is sent.
    await query("capital of France", STORE, EchoLMInvoker(), top_k=1)


async def awaited_query_refused():
    try:
        await query("   ", STORE, LM)
    except RAGValueError:
        pass


async def awaited_pipeline_passing_a_coded_error():
    try:
        await PIPELINE.invoke({"user_query": "q"})
    except RAGValueError:
        pass


async def cancelled_query():
    blocked = InMemoryDataStore([])
    started = asyncio.Event()

    async def wait_forever(*args, **kwargs):
        started.set()
        await asyncio.Event().wait()

    blocked.query = wait_forever
    task = asyncio.ensure_future(query("capital", blocked, LM))
    await started.wait()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass


class Blocking:
    """A pipeline whose run never ends by itself, so the run can be cancelled."""

    def __init__(self):
        self.started = asyncio.Event()

    async def invoke(self, initial_state=None, context=None):
        self.started.set()
        await asyncio.Event().wait()


class Leaky(Strategy):
    """A strategy with one slot."""

    component: Answering | None = uses(description="Any component.")

    def _build_pipeline(self):
        return Answering()


class Composite(CompositeStrategy):
    def _validate_branches(self):
        pass

    def _build_composite_pipeline(self):
        return Answering()


STRATEGY = Leaky()


def define_strategy_class():
    class Defined(Strategy):
        first: Answering | None = uses()
        second: int = uses()

        def _build_pipeline(self):
            return Answering()

    return Defined().with_first(Answering()).describe()


STRATEGY_MODULE = sys.modules["orvo_rag.core.strategy"]
CHECK_SLOT_TYPE = STRATEGY_MODULE._check_slot_type


def rebind_and_read_a_global():
    # Every rebinding makes the module's cached globals stale; every read fills the entry again.
    STRATEGY_MODULE._check_slot_type = lambda value, hint: True
    STRATEGY.with_component(5)
    STRATEGY_MODULE._check_slot_type = CHECK_SLOT_TYPE
    expect(RAGTypeError, STRATEGY.with_component, 5)


QUERY_SPEC = orvo_rag.__loader__.find_spec("orvo_rag.query")


def fresh_module_with_functions():
    # A module made and dropped again: the cache of its globals goes with its dict.
    module = importlib.util.module_from_spec(QUERY_SPEC)
    QUERY_SPEC.loader.exec_module(module)
    module._validate_query_inputs("capital", STORE, LM, 2)


PACKAGE_FINDER = pkgutil.get_importer(orvo_rag.__path__[0])


def package_directories_walked():
    # What pkgutil and the path finder ask of the package directories, and a path the hook refuses.
    list(pkgutil.walk_packages(orvo_rag.__path__, "orvo_rag."))
    type(PACKAGE_FINDER)(orvo_rag.__path__[0]).find_spec("orvo_rag.query")
    expect(ImportError, type(PACKAGE_FINDER), "/elsewhere")


def refused_while_handling():
    try:
        raise KeyError("handled")
    except KeyError:
        expect(RAGTypeError, STRATEGY.with_component, 5)


def copy_and_pickle_functions():
    copy.deepcopy(concat_fusion)
    pickle.loads(pickle.dumps(query))
    expect(Exception, pickle.dumps, Leaky.__dict__["with_component"])
    return query.__defaults__, query.__kwdefaults__, AgenticRetrievalPipeline.__init__.__defaults__


class Relabelled(Strategy):
    """Its slot builder is a native function of its own, which the metadata rows change freely."""

    component: int | None = uses()

    def _build_pipeline(self):
        return Answering()


BUILDER = Relabelled.__dict__["with_component"]  # (self, value)
RELABELLED = Relabelled()
STAGE_CHECK = AgenticRetrievalPipeline._validate_stage_type  # (self, stage_name, stage, *, allow_pipeline)
TYPED = ["__name__", "__qualname__", "__defaults__", "__kwdefaults__", "__annotations__", "__type_params__"]


def assign_and_read_metadata():
    # Fresh values each time: a reference kept to any of them would keep it alive.
    fresh = str(object())
    for name, value in [("__name__", fresh), ("__qualname__", fresh + "!"), ("__doc__", [fresh]), ("__module__", (fresh,)),
                        ("__defaults__", (fresh,)), ("__kwdefaults__", {"key": fresh}),
                        ("__annotations__", {"value": fresh}), ("__type_params__", (fresh,))]:
        setattr(BUILDER, name, value)
        getattr(BUILDER, name)
    for name in TYPED:
        expect(TypeError, setattr, BUILDER, name, 5)
    expect(AttributeError, setattr, BUILDER, "__globals__", {})
    for name in ["__doc__", "__module__", "__defaults__", "__kwdefaults__", "__annotations__"]:
        delattr(BUILDER, name)
        getattr(BUILDER, name)
    BUILDER.__dict__ = {"added": fresh}
    inspect.markcoroutinefunction(BUILDER)
    del BUILDER._is_coroutine_marker
    return repr(BUILDER), inspect.iscoroutinefunction(query), inspect.signature(BUILDER)


def calls_after_replacing_defaults():
    BUILDER.__defaults__ = tuple([None])
    BUILDER(RELABELLED)
    BUILDER.__defaults__ = tuple([0, 1, None])  # longer than the parameters: the call takes the last items
    BUILDER(RELABELLED)
    inspect.signature(BUILDER)
    expect(TypeError, BUILDER, RELABELLED, 1, 2)
    BUILDER.__defaults__ = None
    expect(TypeError, BUILDER, RELABELLED)
    STAGE_CHECK.__kwdefaults__ = {"allow_pipeline": True}
    STAGE_CHECK(None, "selector", len)
    inspect.signature(STAGE_CHECK)
    STAGE_CHECK.__kwdefaults__ = None
    expect(TypeError, STAGE_CHECK, None, "selector", len)


def rebuild_after_configuration():
    STRATEGY.with_component(Answering())
    STRATEGY.build()


async def strategy_arun():
    await STRATEGY.arun("question", 3, threshold=0.5, extra=1)


async def cancelled_arun():
    pipeline = Blocking()
    strategy = Leaky()
    strategy._pipeline = pipeline
    task = asyncio.ensure_future(strategy.arun("question"))
    await pipeline.started.wait()
    task.cancel()
    try:
        await task
    except asyncio.CancelledError:
        pass


def no_route(query):
    raise LookupError("no route")


ROUTING_LOGGER = logging.getLogger("orvo_rag.blocks.routing.multi_query_routing_pipeline")


def routing_run(output, pick=str.upper, policy="passthrough", expected=None):
    """One run of a freshly built routing pipeline, its warnings built but not recorded."""

    async def run():
        decomposer = FixedDecomposer(lambda: list(output) if isinstance(output, list) else output)
        pipeline = MultiQueryRoutingPipeline(decomposer, FixedRouter(pick), 2, policy).build()
        ROUTING_LOGGER.disabled = True
        try:
            await pipeline.invoke({"query": "q"})
        except Exception as error:
            if expected is None or not isinstance(error, expected):
                raise
        finally:
            ROUTING_LOGGER.disabled = False

    return run


class QuietRetriever(ListRetriever):
    """Answers like ListRetriever without keeping a record of its calls."""

    record = False


class QuietAnswer(IdsAnswer):
    async def _run(self, query, chunks):
        return ",".join(chunk.id for chunk in chunks or ())


class OddDecision(CRAG):
    async def _decide_retrieval(self, query, chunks):
        return "odd", chunks


async def weather_only(question):
    return question == "weather"


def answer_pipeline(text):
    return Pipeline([transform(operation=lambda data: text, input_states=[], output_state="response", name="answer")])


NAIVE_RAG = (NaiveRAG(QuietRetriever(), QuietAnswer()).with_relevance_filter(Keep(lambda c: c[:2]))
             .with_reranker(Reverse()).with_query_expansion(QueryExpansionPipeline(Words())))
CRAG_AMBIGUOUS = CRAG(QuietRetriever(), QuietAnswer()).with_relevance_evaluator(Keep(lambda c: c[:1]))
CRAG_IRRELEVANT = (CRAG(QuietRetriever(), QuietAnswer()).with_relevance_evaluator(Keep(lambda c: []))
                   .with_web_retriever(QuietRetriever([WEB])).with_reranker(Reverse()))
CRAG_ODD = OddDecision(QuietRetriever(), QuietAnswer())
MAP_REDUCE_RAG = MapReduceRAG(Words(), QuietRetriever(), QuietAnswer(), fuse_fn="concat", top_k=2).with_reranker(Reverse())
ROUTED = (RoutedStrategy()
          .add_branch("naive", lambda question: question.startswith("capital"), NaiveRAG(QuietRetriever(), QuietAnswer()))
          .add_branch("weather", weather_only, answer_pipeline("sunny")))
PRESETS = {"NaiveRAG": NAIVE_RAG, "CRAG": CRAG_IRRELEVANT, "MapReduceRAG": MAP_REDUCE_RAG, "RoutedStrategy": ROUTED}


async def preset_runs_and_refusals():
    await NAIVE_RAG.arun("capital cities", top_k=2, query_filter={"lang": "en"})
    await CRAG_AMBIGUOUS.arun("capital")
    await CRAG_IRRELEVANT.arun("capital")
    await MAP_REDUCE_RAG.arun("capital cities")
    await ROUTED.arun("capital")
    await ROUTED.arun("weather")
    for refused, error in ((CRAG_ODD.arun("capital"), RAGRuntimeError), (ROUTED.arun("nothing"), RAGRuntimeError),
                           (MAP_REDUCE_RAG.arun("capital", top_k=0), RAGValueError)):
        try:
            await refused
        except error:
            pass


def rebuild(strategy):
    strategy._pipeline = None
    strategy.build()


def configure_routed():
    strategy = RoutedStrategy().add_branch("a", lambda q: True, answer_pipeline("a")).add_branch("b", bool, NAIVE_RAG)
    expect(RAGValueError, strategy.set_router, None)
    expect(RAGValueError, strategy.add_branch, "a", bool, answer_pipeline("a"))
    strategy.build()

CHUNKS = [Chunk(id=f"chunk-{i}") for i in range(40)]
CHUNK_LISTS = [CHUNKS[i : i + 20] for i in range(0, 20, 4)]
COPIES = [[chunk.model_copy() for chunk in chunk_list] for chunk_list in CHUNK_LISTS]
UNHASHABLE = [[CHUNKS[0], Chunk.model_construct(id=[1])]]


class Retriever:
    """Chunk lists for a list of queries, or the first `top_k` chunks for one query."""

    async def retrieve(self, query, top_k):
        return CHUNKS[:top_k]

    async def __call__(self, query, query_filter=None, top_k=None, threshold=None):
        return [CHUNKS[:top_k] for _ in query]


def selector(query, chunks, selected_chunk_limit):
    return {"selected_chunks": chunks[:selected_chunk_limit]}


async def async_evaluator(query, chunks):
    return {"is_sufficient": len(chunks) > 10}


EXPANSION = QueryExpansionPipeline(FixedDecomposer(lambda: ["a", "b", "c"]), "concat").build(Retriever())
AGENTIC = AgenticRetrievalPipeline(Retriever(), selector, async_evaluator, max_rounds=3, top_k=2, max_top_k=5,
                                   selected_chunk_limit=20, on_insufficient="empty").build()
AGENTIC_REFUSED = AgenticRetrievalPipeline(Retriever(), lambda **kwargs: CHUNKS, async_evaluator).build()


async def expansion_run():
    await EXPANSION.invoke({"user_query": "q"}, context={"top_k": 4, "threshold": None})


async def agentic_run():
    await AGENTIC.invoke({"query": "q"})


async def agentic_run_refused():
    with pytest.raises(RAGValueError):
        await AGENTIC_REFUSED.invoke({"query": "q"})


async def agentic_run_cancelled():
    started = asyncio.Event()

    async def blocked(query, chunks, selected_chunk_limit):
        started.set()
        await asyncio.Event().wait()

    task = asyncio.ensure_future(AgenticRetrievalPipeline(Retriever(), blocked, async_evaluator).build().invoke(
        {"query": "q"}))
    await started.wait()
    task.cancel()
    with pytest.raises(asyncio.CancelledError):
        await task


OPERATIONS = [
    ("uses", lambda: uses()),
    ("uses-described", lambda: uses(description="The retriever.")),
    ("marker-repr-and-bool", lambda: (repr(_UsesSentinel("d")), bool(_UsesSentinel()))),
    ("bad-call-typeerror", lambda: expect(TypeError, uses, 1, 2)),
    ("unknown-keyword-typeerror", lambda: expect(TypeError, uses, descriptio=1)),
    ("multiple-values-typeerror", lambda: expect(TypeError, uses, 1, description=2)),
    ("strategy-state", lambda: StrategyState(user_query="q", query_filter={"lang": "en"})),
    ("raise-catch-value-error", lambda: raise_and_catch(RAGValueError("Bad value."))),
    ("raise-catch-type-error", lambda: raise_and_catch(RAGTypeError())),
    ("raise-catch-sync-call-error", lambda: raise_and_catch(SyncCallInEventLoopError())),
    ("raise-catch-with-debug-info", lambda: raise_and_catch(RAGRuntimeError("x", debug_info=DebugInfo()))),
    ("handler-passes-coded-error", lambda: expect(
        RAGValueError, PassThroughBaseErrorHandler()._handle, RAGValueError("v"), {}, Runtime(context={}), CONTEXT)),
    ("handler-defers-plain-error", lambda: expect(
        PipelineRuntimeError, PassThroughBaseErrorHandler()._handle, ValueError("v"), {}, Runtime(context={}), CONTEXT)),
    ("validate-ok", lambda: _validate_query_inputs("capital", STORE, LM, 2)),
    ("validate-refused", lambda: expect(RAGTypeError, _validate_query_inputs, "capital", object(), LM, 2)),
    ("query-made-not-awaited", lambda: query("capital", STORE, LM)),
    ("query-made-and-closed", lambda: query("capital", STORE, LM).close()),
    ("query-awaited", awaited_query),
    ("query-awaited-refused", awaited_query_refused),
    ("query-cancelled", cancelled_query),
    ("pipeline-passes-coded-error", awaited_pipeline_passing_a_coded_error),
    ("strategy-class-defined", define_strategy_class),
    ("strategy-run", lambda: STRATEGY.run("question", 3, threshold=0.5)),
    ("strategy-arun", strategy_arun),
    ("strategy-arun-cancelled", cancelled_arun),
    ("strategy-builder-and-rebuild", rebuild_after_configuration),
    ("strategy-builder-refused", lambda: expect(RAGTypeError, STRATEGY.with_component, 5)),
    ("strategy-describe", Leaky.describe),
    ("strategy-as-tool", lambda: STRATEGY.as_tool()),
    ("strategy-missing-attribute", lambda: expect(AttributeError, getattr, STRATEGY, "with_nothing")),
    ("global-rebound-and-read", rebind_and_read_a_global),
    ("fresh-module-with-functions", fresh_module_with_functions),
    ("package-directories-walked", package_directories_walked),
    ("refused-while-handling", refused_while_handling),
    ("function-copy-pickle-defaults", copy_and_pickle_functions),
    ("function-metadata-assigned-and-read", assign_and_read_metadata),
    ("function-calls-after-replacing-defaults", calls_after_replacing_defaults),
    ("preset-deep-copy", lambda: copy.deepcopy(MapReduceRAG(Words(), QuietRetriever(), QuietAnswer(), fuse_fn="concat"))),
    ("composite-build", lambda: Composite().build()),
    ("routing-block", lambda: MultiQueryRoutingPipeline(FixedDecomposer(list), FixedRouter(str))),
    ("routing-block-refused", lambda: expect(RAGValueError, MultiQueryRoutingPipeline, FixedDecomposer(list),
                                             FixedRouter(str), 0)),
    ("routing-build", lambda: MultiQueryRoutingPipeline(FixedDecomposer(list), FixedRouter(str)).build()),
    ("routing-normalize", lambda: MultiQueryRoutingPipeline._normalize_sub_queries(q for q in ["a", "b"])),
    ("routing-normalize-refused", lambda: expect(RAGValueError, MultiQueryRoutingPipeline._normalize_sub_queries,
                                                 ["a", 1])),
    ("routing-models", lambda: SubQueryRoute(sub_query="a", route="r")),
    ("routing-run", routing_run(["a", "b"])),
    ("routing-run-truncated", routing_run(["a", "b", "c", "d", "e"])),
    ("routing-run-passthrough", routing_run([])),
    ("routing-run-empty-error", routing_run([], policy="error", expected=RAGRuntimeError)),
    ("routing-run-unsupported", routing_run("a, b", expected=RAGValueError)),
    ("routing-run-router-fails", routing_run(["a"], pick=no_route, expected=PipelineRuntimeError)),
    ("routing-run-route-not-text", routing_run(["a"], pick=len, expected=PipelineRuntimeError)),
    ("preset-runs-and-refusals", preset_runs_and_refusals),
    ("preset-sync-run", lambda: MAP_REDUCE_RAG.run("capital cities", top_k=1)),
    ("naive-rag-build", lambda: rebuild(NAIVE_RAG)),
    ("naive-rag-refused", lambda: expect(RAGValueError, NaiveRAG, None, QuietAnswer())),
    ("crag-build", lambda: rebuild(CRAG_IRRELEVANT)),
    ("map-reduce-rag-build", lambda: rebuild(MAP_REDUCE_RAG)),
    ("map-reduce-rag-refused", lambda: expect(RAGValueError, MapReduceRAG, Words(), QuietRetriever(), QuietAnswer(), "x")),
    ("routed-strategy-configure-and-build", configure_routed),
    ("concat-fusion", lambda: concat_fusion(CHUNK_LISTS)),
    ("concat-fusion-copies", lambda: concat_fusion(COPIES)),
    # Fresh chunks and ids every time: a reference kept to any of them would keep it alive.
    ("concat-fusion-fresh-chunks", lambda: concat_fusion(
        [[Chunk.model_construct(id=f"id-{i % 7}") for i in range(12)] for _ in range(3)])),
    ("concat-fusion-generators", lambda: concat_fusion(iter(chunk_list) for chunk_list in CHUNK_LISTS)),
    ("concat-fusion-unhashable-id", lambda: expect(TypeError, concat_fusion, UNHASHABLE)),
    ("concat-fusion-not-lists", lambda: expect(TypeError, concat_fusion, [None])),
    ("rrf-fusion", lambda: rrf_fusion(CHUNK_LISTS, 10)),
    ("resolve-fusion", lambda: (resolve_fusion_fn("rrf"), resolve_fusion_fn(print))),
    ("resolve-fusion-refused", lambda: (expect(RAGValueError, resolve_fusion_fn, "nope"),
                                        expect(RAGTypeError, resolve_fusion_fn, 3))),
    ("fuse-step", lambda: fuse("concat", "chunk_lists", "chunks").operation({"chunk_lists": CHUNK_LISTS})),
    ("expansion-build", lambda: QueryExpansionPipeline(FixedDecomposer(list), "rrf").build(Retriever())),
    ("expansion-build-refused", lambda: expect(RAGRuntimeError, QueryExpansionPipeline(None).build, None)),
    ("expansion-run", expansion_run),
    ("agentic-block-and-build", lambda: AgenticRetrievalPipeline(Retriever(), selector, async_evaluator).build()),
    ("agentic-block-refused-policy", lambda: expect(RAGValueError, AgenticRetrievalPipeline, None, selector,
                                                    selector, on_insufficient="EMPTY")),
    ("agentic-block-refused-stage", lambda: expect(RAGTypeError, AgenticRetrievalPipeline, None, 1, selector)),
    ("agentic-state", lambda: AgenticRetrievalState(query="q")),
    ("agentic-run", agentic_run),
    ("agentic-run-refused", agentic_run_refused),
    ("agentic-run-cancelled", agentic_run_cancelled),
]


class ParkedPipeline:
    """Keeps the task that runs it and waits on a future that nobody completes."""

    async def invoke(self, initial_state, context):
        self.task = asyncio.current_task()
        await asyncio.get_running_loop().create_future()


class Parking(Strategy):
    def _build_pipeline(self):
        return ParkedPipeline()


def run_abandoned_in_a_cycle():
    # Strategy, pipeline, task and the suspended coroutine form a cycle once the loop is gone: only the
    # collector frees them (and asyncio then logs "Task was destroyed but it is pending!").
    loop = asyncio.new_event_loop()
    loop.create_task(Parking().arun("q"))
    loop.run_until_complete(asyncio.sleep(0))
    loop.close()


OPERATIONS.append(("strategy-run-abandoned-in-a-cycle", run_abandoned_in_a_cycle))


async def awaited(coroutine):
    return await coroutine


async def second_awaiter_refused():
    # The first awaiter parks the run; a second `await` of the same coroutine is refused; cancelling the
    # first ends the run.
    coroutine = Parking().arun("q")
    first = asyncio.ensure_future(awaited(coroutine))
    await asyncio.sleep(0)
    try:
        await coroutine
    except RuntimeError:
        pass
    first.cancel()
    try:
        await first
    except asyncio.CancelledError:
        pass


OPERATIONS.append(("second-awaiter-refused", second_awaiter_refused))


class AnsweringPipeline:
    async def invoke(self, initial_state, context):
        await asyncio.sleep(0)
        return {"response": "answer"}


class Answers(Strategy):
    def _build_pipeline(self):
        return AnsweringPipeline()


ANSWERS = Answers()


def driven_through_await_method():
    steps = ANSWERS.arun("q").__await__()
    try:
        while True:
            next(steps)
    except StopIteration:
        pass


OPERATIONS.append(("coroutine-driven-through-await-method", driven_through_await_method))


class ReenteringPipeline:
    """Parks, and closes the run that awaits it while that run closes it (which the run refuses)."""

    run = None

    async def invoke(self, initial_state, context):
        try:
            await asyncio.get_running_loop().create_future()
        except GeneratorExit:
            try:
                self.run.close()
            except ValueError:
                pass
            raise


class Reentered(Strategy):
    def _build_pipeline(self):
        return ReenteringPipeline()


def reentry_refused_while_closing():
    strategy = Reentered()
    run = strategy.arun("q")
    strategy.build().run = run
    loop = asyncio.new_event_loop()
    loop.create_task(run)
    loop.run_until_complete(asyncio.sleep(0))
    run.close()
    strategy.build().run = None
    loop.close()


OPERATIONS.append(("reentry-refused-while-closing", reentry_refused_while_closing))


class Ticking:
    def __iter__(self):
        return self

    def __next__(self):
        return "tick"


class TickingWithThrow(Ticking):
    def throw(self, *args):
        raise StopIteration(args)


class TickingClosedWithStop(Ticking):
    def close(self):
        raise StopIteration("closed")


class Awaiting:
    def __init__(self, iterator):
        self.iterator = iterator

    def __await__(self):
        return self.iterator


def stage_thrown_into_and_closed():
    """The ways a throw or a close reaches a suspended stage: handed to what it awaits as given, a StopIteration
    taken as the await's value, an exception made from a class for the frame, a close ended by StopIteration."""
    for iterator, action in [
        (TickingWithThrow, lambda run: run.throw(KeyError)),
        (Ticking, lambda run: run.throw(StopIteration("x"))),
        (Ticking, lambda run: run.throw(KeyError)),
        (TickingClosedWithStop, lambda run: run.close()),
    ]:
        run = AgenticRetrievalPipeline(ListRetriever(), print, print)._invoke_stage(
            "s", lambda: Awaiting(iterator()), {}, allow_pipeline=False)
        run.send(None)
        try:
            action(run)
        except (StopIteration, KeyError):
            pass


OPERATIONS.append(("stage-thrown-into-and-closed", stage_thrown_into_and_closed))


@pytest.fixture(autouse=True)
def quiet_asyncio():
    # The records of what asyncio logs (an abandoned task, say) are kept by the test's log capture and
    # would count as growth.
    logger = logging.getLogger("asyncio")
    logger.disabled = True
    yield
    logger.disabled = False


def test_ten_thousand_strategy_runs_keep_memory_flat():
    if sys.getallocatedblocks() == 0:
        pytest.skip("this allocator does not count blocks (PYTHONMALLOC)")
    strategy = Leaky()
    strategy.run("warm up")
    gc.collect()
    before = sys.getallocatedblocks()
    for _ in range(10_000):
        strategy.run("question", 5, threshold=0.1)
    gc.collect()
    assert sys.getallocatedblocks() - before < TOLERANCE


def repeat(operation, times):
    if inspect.iscoroutinefunction(operation):

        async def many():
            for _ in range(times):
                await operation()

        asyncio.run(many())
    else:
        for _ in range(times):
            operation()


def allocated_after(operation, times):
    repeat(operation, times)
    gc.collect()
    return sys.getallocatedblocks()


@pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="this allocator does not count blocks (PYTHONMALLOC)")
@pytest.mark.parametrize("operation", [op for _, op in OPERATIONS], ids=[name for name, _ in OPERATIONS])
def test_memory_stays_flat(operation):
    before = allocated_after(operation, WARM_UP)
    growth = []
    for _ in range(ROUNDS):
        after = allocated_after(operation, REPEAT)
        growth.append(after - before)
        before = after
    # A leak grows every round; a one-off cache fill shows in one round at most.
    assert min(growth) < TOLERANCE, growth


@pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="this allocator does not count blocks (PYTHONMALLOC)")
@pytest.mark.parametrize("name", list(PRESETS))
def test_ten_thousand_preset_runs_keep_memory_flat(name):
    strategy = PRESETS[name]

    async def runs(times):
        for _ in range(times):
            await strategy.arun("capital cities", top_k=2)

    before = allocated_after(lambda: asyncio.run(runs(100)), 1)
    after = allocated_after(lambda: asyncio.run(runs(10_000)), 1)
    assert after - before < TOLERANCE
