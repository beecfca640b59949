"""The coroutine bridge, through `orvo_rag.query.query` (a coroutine function written in C++)."""

import asyncio
import collections.abc
import gc
import importlib
import inspect
import traceback
import types
import warnings
import weakref

import pydantic
import pytest
from isolation import run_isolated
from preset_components import IdsAnswer, ListRetriever, Words

from orvo_core.schema import Chunk
from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_generation.relevance_filter.relevance_filter import BaseRelevanceFilter
from orvo_inference.lm_invoker import EchoLMInvoker
from orvo_pipeline.pipeline import Pipeline
from orvo_pipeline.router.router import BaseRouter
from orvo_pipeline.steps import transform
from orvo_retrieval.query_transformer.query_transformer import BaseQueryTransformer
from orvo_rag import query
from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline
from orvo_rag.blocks.routing import MultiQueryRoutingPipeline
from orvo_rag.core import Strategy
from orvo_rag.exceptions import RAGValueError
from orvo_rag.strategies import CRAG, MapReduceRAG, NaiveRAG, RoutedStrategy

query_module = importlib.import_module("orvo_rag.query")

CHUNKS = [Chunk(id="paris", content="Paris is the capital of France.")]


@pytest.fixture
def retrieving(monkeypatch):
    """Replaces the retriever that `query` builds: `retrieving(fn)` makes `retrieve` return `fn(question, top_k)`."""

    def install(fn):
        class Retriever:
            def __init__(self, data_store):
                self.data_store = data_store

            def retrieve(self, question, top_k):
                return fn(question, top_k)

        monkeypatch.setattr(query_module, "VectorRetriever", Retriever)

    return install


async def py_query(question, datastore, lm_invoker, top_k=5):
    """What `query` does, as an `async def` over the same module globals: the reference for the protocol."""
    m = query_module
    m._validate_query_inputs(question=question, datastore=datastore, lm_invoker=lm_invoker, top_k=top_k)
    chunks = await m.VectorRetriever(data_store=datastore).retrieve(question, top_k=top_k)
    builder = m.PromptBuilder(system_template="", user_template=m._USER_TEMPLATE)
    processor = m.LMRequestProcessor(prompt_builder=builder, lm_invoker=lm_invoker)
    response = await m.ResponseSynthesizer.stuff(lm_request_processor=processor).synthesize(query=question, chunks=chunks)
    return {"response": "" if response is None else str(response), "chunks": chunks}


def native_coroutines():
    made = query("q", None, None)
    made.close()
    kind = type(made)
    return [o for o in gc.get_objects() if type(o) is kind]


# --- what a coroutine function is -------------------------------------------------------------------


def test_is_a_coroutine_function_whose_calls_make_coroutines():
    assert inspect.iscoroutinefunction(query)
    coroutine = query("What is the capital of France?", None, None)
    try:
        assert asyncio.iscoroutine(coroutine)
        assert isinstance(coroutine, collections.abc.Coroutine)
        assert inspect.isawaitable(coroutine)
        assert type(coroutine).__name__ == "coroutine"
        assert (coroutine.__name__, coroutine.__qualname__) == ("query", "query")
        assert coroutine.cr_running is False and coroutine.cr_await is None
    finally:
        coroutine.close()


def test_calling_neither_runs_nor_validates(monkeypatch, store, lm):
    calls = []
    monkeypatch.setattr(query_module, "_validate_query_inputs", lambda **kwargs: calls.append(kwargs))
    coroutine = query("   ", "not a datastore", None, top_k="five")
    coroutine.close()
    assert calls == []
    asyncio.run(query("capital", store, lm, top_k=2))
    assert calls == [{"question": "capital", "datastore": store, "lm_invoker": lm, "top_k": 2}]
    assert list(calls[0]) == ["question", "datastore", "lm_invoker", "top_k"]


def test_asyncio_run(store, lm):
    result = asyncio.run(query("What is the capital of France?", store, lm, top_k=1))
    assert list(result) == ["response", "chunks"]
    assert result["response"] == "Paris is the capital of France."
    assert [chunk.id for chunk in result["chunks"]] == ["paris"]


def test_awaited_from_python(store, lm):
    async def caller():
        first = await query("capital of Germany", store, lm, top_k=1)
        second = await query("Cats sleep", store, lm, top_k=1)
        return first["response"], second["response"]

    assert asyncio.run(caller()) == ("Berlin is the capital of Germany.", "Cats sleep most of the day.")


def test_gather_interleaves_independent_calls(retrieving, store, lm):
    log = []

    async def slow(question, top_k):
        log.append(("start", question))
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        log.append(("end", question))
        return [Chunk(id=question, content=question)]

    retrieving(slow)

    async def together():
        return await asyncio.gather(*(query(q, store, lm) for q in ["one", "two", "three"]))

    results = asyncio.run(together())
    assert [r["response"] for r in results] == ["one", "two", "three"]
    assert [kind for kind, _ in log] == ["start"] * 3 + ["end"] * 3


def test_cancelled_while_awaiting_python(retrieving, lm):
    seen = {}
    store = InMemoryDataStore(["Paris is the capital of France."])  # not a fixture: pytest would keep it

    async def blocked(question, top_k):
        seen["started"].set()
        try:
            await asyncio.Event().wait()
        except asyncio.CancelledError:
            seen["cancelled"] = True
            raise

    retrieving(blocked)
    gc.collect()  # earlier tests may leave coroutines in cycles that a collection here would otherwise count
    before = len(native_coroutines())

    async def cancel_it():
        seen["started"] = asyncio.Event()
        task = asyncio.create_task(query("capital", store, lm))
        await seen["started"].wait()
        assert task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        assert task.cancelled()
        return weakref.ref(store)

    store_ref = asyncio.run(cancel_it())
    assert seen["cancelled"] is True
    del store
    gc.collect()
    assert store_ref() is None
    assert len(native_coroutines()) == before


def test_error_of_awaited_python_code_keeps_traceback_and_cause(retrieving, store, lm):
    class Boom(Exception):
        pass

    async def failing_retrieve(question, top_k):
        try:
            {}["missing"]
        except KeyError as inner:
            raise Boom("retrieval failed") from inner

    retrieving(failing_retrieve)
    with pytest.raises(Boom) as caught:
        asyncio.run(query("capital", store, lm))
    frames = [frame.f_code.co_name for frame, _ in traceback.walk_tb(caught.value.__traceback__)]
    assert frames[-1] == "failing_retrieve"
    assert isinstance(caught.value.__cause__, KeyError)
    assert caught.value.__context__ is caught.value.__cause__
    assert caught.value.__suppress_context__ is True


@pytest.mark.parametrize("function", [query, py_query], ids=["native", "python"])
def test_stop_iteration_leaving_the_body_becomes_runtime_error(monkeypatch, store, lm, function):
    def no_retriever(data_store):
        raise StopIteration("from a constructor")

    monkeypatch.setattr(query_module, "VectorRetriever", no_retriever)
    with pytest.raises(RuntimeError) as caught:
        asyncio.run(function("capital", store, lm))
    assert str(caught.value) == "coroutine raised StopIteration"
    assert type(caught.value.__cause__) is StopIteration
    assert str(caught.value.__cause__) == "from a constructor"


def test_error_of_the_native_body_when_awaited(store, lm):
    coroutine = query("   ", store, lm)

    async def caller():
        return await coroutine

    with pytest.raises(RAGValueError) as caught:
        asyncio.run(caller())
    assert caught.value.message == "Invalid `question`. Pass a non-empty string and retry."
    with pytest.raises(RuntimeError, match="cannot reuse already awaited coroutine"):
        coroutine.send(None)


def yield_from(coroutine):
    def delegating():
        yield from coroutine

    return list(delegating())


CONSUMERS = {
    "iter": iter,
    "list": list,
    "dict": dict,
    "tuple": tuple,
    "for": lambda coroutine: [item for item in coroutine],
    "yield from": yield_from,
    "pydantic list": pydantic.TypeAdapter(list).validate_python,
}


@pytest.mark.parametrize("consume", CONSUMERS.values(), ids=CONSUMERS.keys())
def test_a_coroutine_is_no_iterator(retrieving, store, lm, consume):
    # A forgotten `await` must fail loudly, not run the pipeline and hand back an empty container.
    outcomes = {}
    for name, function in [("native", query), ("python", py_query)]:
        ran = []
        retrieving(lambda question, top_k: ran.append(question) or CHUNKS)
        coroutine = function("capital", store, lm)
        with pytest.raises((TypeError, pydantic.ValidationError)) as refused:
            consume(coroutine)
        coroutine.close()
        outcomes[name] = (refused.type, ran)
    assert outcomes["native"] == outcomes["python"] == (outcomes["python"][0], [])


def test_await_method_gives_an_iterator_over_the_run(retrieving, store, lm):
    retrieving(lambda question, top_k: Step([]))
    coroutine = query("capital", store, lm)
    steps = coroutine.__await__()
    assert iter(steps) is steps and type(steps).__name__ == "coroutine_wrapper"
    assert next(steps) == "tick" and coroutine.cr_suspended
    with pytest.raises(StopIteration) as stop:
        steps.send(None)
    assert stop.value.value["response"] == "Paris is the capital of France."


# --- send / throw / close, side by side with an `async def` ------------------------------------------


class Step:
    """An awaitable that yields "tick" once, then returns CHUNKS; scripted for the protocol cases."""

    def __init__(self, log, catch=False, ignore_exit=False, reenter=None):
        self.log, self.catch, self.ignore_exit, self.reenter = log, catch, ignore_exit, reenter

    def __await__(self):
        if self.reenter is not None:
            try:
                self.reenter[0].send(None)
            except ValueError as error:
                self.log.append(("reentry refused", str(error)))
        try:
            got = yield "tick"
            self.log.append(("resumed with", got))
        except KeyError as error:
            self.log.append(("thrown", repr(error)))
            if not self.catch:
                raise
        except GeneratorExit:
            self.log.append("closing")
            if self.ignore_exit:
                yield "still here"
            raise
        finally:
            self.log.append("finally")
        return CHUNKS


def drive(coroutine, actions):
    """Applies protocol actions to a coroutine and returns what each one gave."""
    out = []
    for action, arg in actions:
        try:
            if action == "send":
                value = coroutine.send(arg)
            elif action == "throw":
                value = coroutine.throw(arg("k"))
            else:
                value = coroutine.close()
            out.append(("gave", value))
        except StopIteration as stop:
            out.append(("returned", stop.value))
        except BaseException as error:
            out.append(("raised", type(error), str(error)))
    coroutine.close()
    return out


START = ("send", None)
PROTOCOL = [
    ("fresh-send-value", {}, [("send", 1), START]),
    ("fresh-close-then-send", {}, [("close", None), START]),
    ("fresh-throw", {}, [("throw", KeyError), START]),
    ("run-to-the-end-then-send", {}, [START, START, START]),
    ("finished-then-throw-and-close", {}, [START, START, ("throw", KeyError), ("close", None)]),
    ("send-value-while-suspended", {}, [START, ("send", "value")]),
    ("throw-while-suspended", {}, [START, ("throw", KeyError), START]),
    ("throw-the-awaitable-handles", {"catch": True}, [START, ("throw", KeyError)]),
    ("throw-the-awaitable-cannot-take", {}, [START, ("throw", TypeError), START]),
    ("close-while-suspended", {}, [START, ("close", None), START]),
    ("close-the-awaitable-ignores", {"ignore_exit": True}, [START, ("close", None)]),
    ("reentered-while-running", {"reenter": True}, [START, START]),
]


@pytest.mark.parametrize("behaviour, actions", [p[1:] for p in PROTOCOL], ids=[p[0] for p in PROTOCOL])
def test_protocol_matches_async_def(retrieving, store, lm, behaviour, actions):
    outcomes = {}
    for name, function in [("native", query), ("python", py_query)]:
        log = []
        holder = []
        options = dict(behaviour, reenter=holder if behaviour.get("reenter") else None)
        retrieving(lambda question, top_k: Step(log, **options))
        coroutine = function("capital", store, lm)
        holder.append(coroutine)
        outcomes[name] = (drive(coroutine, actions), log)
    assert outcomes["native"] == outcomes["python"]


REENTRY = {
    "send": lambda run: run.send(None),
    "throw": lambda run: run.throw(KeyError("again")),
    "close": lambda run: run.close(),
}


def reenter(run, actions=REENTRY):
    """Sends to, throws into and closes `run` from code that `run` itself is executing: what each gives."""
    outcomes = []
    for name, action in actions.items():
        try:
            outcomes.append((name, "gave", action(run)))
        except BaseException as error:
            outcomes.append((name, type(error).__name__, str(error)))
    return outcomes


class Reentering:
    """Awaited by a run: shows the run's state while it runs, yields once, then re-enters the run while the run
    closes it or throws into it."""

    def __init__(self, log, holder, action):
        self.log, self.holder, self.action = log, holder, action

    def __await__(self):
        run = self.holder[0]
        self.log.append(("while awaited", run.cr_running, run.cr_suspended, run.cr_await))
        try:
            yield "tick"
        except BaseException:
            self.log.append(("while it unwinds", run.cr_running, run.cr_suspended, run.cr_await))
            self.log.append(reenter(run, {self.action: REENTRY[self.action]}))
            raise
        return CHUNKS


@pytest.mark.parametrize("action", REENTRY)
@pytest.mark.parametrize("trigger", [("close", None), ("throw", KeyError)], ids=["close", "throw"])
def test_reentry_while_it_closes_or_throws_into_its_awaitable_is_refused(retrieving, store, lm, trigger, action):
    # The host marks a coroutine executing while it closes or throws into what it awaits.
    def case():
        outcomes = {}
        for name, function in [("native", query), ("python", py_query)]:
            log, holder = [], []
            retrieving(lambda question, top_k: Reentering(log, holder, action))
            holder.append(function("capital", store, lm))
            outcomes[name] = (drive(holder[0], [START, trigger]), log)
        return outcomes

    outcomes = run_isolated(case)
    assert outcomes["native"] == outcomes["python"]
    assert outcomes["native"][1][0] == ("while awaited", True, False, None)
    assert outcomes["native"][1][2] == [(action, "ValueError", "coroutine already executing")]


def test_suspended_coroutine_shows_what_it_awaits(retrieving, store, lm):
    retrieving(lambda question, top_k: Step([]))
    coroutine = query("capital", store, lm)
    assert coroutine.send(None) == "tick"
    assert coroutine.cr_await is not None
    coroutine.close()
    assert coroutine.cr_await is None


# --- freeing ------------------------------------------------------------------------------------------


def test_never_awaited_coroutine_is_freed_at_once(store, lm):
    coroutine = query("capital", store, lm)
    coroutine.close()
    ref = weakref.ref(coroutine)
    del coroutine
    assert ref() is None


def test_coroutine_in_a_cycle_through_its_arguments_is_collected(lm):
    class Store:
        pass

    store = Store()
    store.pending = query("capital", store, lm)  # the frame holds the store, the store holds the coroutine
    refs = weakref.ref(store), weakref.ref(store.pending)
    del store
    with pytest.warns(RuntimeWarning, match="never awaited"):
        gc.collect()
    assert [ref() for ref in refs] == [None, None]


def test_abandoned_suspended_coroutine_closes_what_it_awaits(retrieving, store, lm):
    log = []
    retrieving(lambda question, top_k: Step(log))
    coroutine = query("capital", store, lm)
    assert coroutine.send(None) == "tick"
    del coroutine
    gc.collect()
    assert log == ["closing", "finally"]


# --- runs abandoned in reference cycles ---------------------------------------------------------------


class Parked:
    """Parks a run for good: keeps the task that runs it and waits on a future that nobody completes.

    `on_close`, when set on the class, runs while the parked wait is being closed."""

    task = None
    on_close = None

    async def park(self, result=None):
        self.task = asyncio.current_task()
        try:
            await asyncio.get_running_loop().create_future()
        except GeneratorExit:
            if Parked.on_close:
                Parked.on_close()
            raise
        return result


class ParkingPipeline(Parked):
    async def invoke(self, initial_state=None, context=None):
        return await self.park()


class ParkingRetriever(Parked, ListRetriever):
    async def _retrieve(self, query, top_k, query_filter):
        return await self.park([])


class ParkingFilter(Parked, BaseRelevanceFilter):
    async def _filter(self, chunks, query):
        return await self.park(chunks)


class ParkingRouter(Parked, BaseRouter):
    async def _select_route(self, query):
        return await self.park("a")


class Parking(Strategy):
    def _build_pipeline(self):
        return ParkingPipeline()


class Decomposer(BaseQueryTransformer):
    def _transform(self, query):
        return ["a", "b"]


def answer_pipeline(text):
    return Pipeline([transform(operation=lambda data: text, input_states=[], output_state="response", name="answer")])


def parked_routed():
    parked = Parked()
    strategy = RoutedStrategy().add_branch("a", lambda q: parked.park(True), answer_pipeline("a"))
    strategy.add_branch("b", bool, answer_pipeline("b"))
    strategy.parked = parked  # what the classifier parks on lives with the strategy
    return strategy, strategy.arun("q")


def parked_agentic():
    parked = Parked()
    pipeline = AgenticRetrievalPipeline(ListRetriever(), lambda **kwargs: parked.park(), lambda **kwargs: None).build()
    pipeline.parked = parked
    return pipeline, pipeline.invoke({"query": "q"})


def parked_routing():
    pipeline = MultiQueryRoutingPipeline(Decomposer(), ParkingRouter()).build()
    return pipeline, pipeline.invoke({"query": "q"})


class StoreRetriever:
    """Stands for the vector retriever that `query` makes: the datastore's own `answer()` is the result."""

    def __init__(self, data_store):
        self.data_store = data_store

    def retrieve(self, question, top_k):
        return self.data_store.answer()


@pytest.fixture
def store_answers(monkeypatch):
    monkeypatch.setattr(query_module, "VectorRetriever", StoreRetriever)


def parked_query():
    store = InMemoryDataStore(CHUNKS)
    parked = Parked()
    store.answer = lambda: parked.park([])
    return store, query("capital", store, EchoLMInvoker())


def with_strategy(strategy):
    return strategy, strategy.arun("capital")


PARKED_RUNS = {
    "Strategy.arun": lambda: with_strategy(Parking()),
    "query": parked_query,
    "NaiveRAG retriever": lambda: with_strategy(NaiveRAG(ParkingRetriever(), IdsAnswer())),
    "MapReduceRAG retriever": lambda: with_strategy(MapReduceRAG(Words(), ParkingRetriever(), IdsAnswer())),
    "CRAG evaluator": lambda: with_strategy(CRAG(ListRetriever(), IdsAnswer()).with_relevance_evaluator(ParkingFilter())),
    "RoutedStrategy classifier": parked_routed,
    "agentic selector": parked_agentic,
    "routing router": parked_routing,
}


@pytest.mark.parametrize("make", PARKED_RUNS.values(), ids=PARKED_RUNS.keys())
def test_run_abandoned_in_a_cycle_is_collected(store_answers, caplog, make):
    # The component keeps the task, the task the coroutine, the coroutine (through its locals) the
    # component: with the event loop gone, only the collector can free them, as it frees an `async def`.
    refs = []
    for _ in range(3):
        root, coroutine = make()
        loop = asyncio.new_event_loop()
        task = loop.create_task(coroutine)
        for _ in range(10):
            loop.run_until_complete(asyncio.sleep(0))
        assert not task.done()
        loop.close()
        refs.append(weakref.ref(root))
        del root, coroutine, task, loop
    gc.collect()
    assert [ref() for ref in refs] == [None, None, None]
    assert "Task was destroyed but it is pending!" in caplog.text


def park(coroutine):
    """Runs `coroutine` in a task of a new loop until it is parked; returns the loop and the task."""
    loop = asyncio.new_event_loop()
    task = loop.create_task(coroutine)
    for _ in range(10):
        loop.run_until_complete(asyncio.sleep(0))
    assert not task.done()
    return loop, task


@pytest.mark.parametrize("make", PARKED_RUNS.values(), ids=PARKED_RUNS.keys())
def test_every_run_refuses_reentry_while_it_closes(store_answers, make):
    def case():
        log = []
        root, coroutine = make()
        Parked.on_close = lambda: log.append(reenter(coroutine))
        loop, task = park(coroutine)
        coroutine.close()
        loop.close()
        return log, coroutine.cr_running, coroutine.cr_suspended

    log, running, suspended = run_isolated(case)
    refused = [(action, "ValueError", "coroutine already executing") for action in REENTRY]
    assert log == [refused]
    assert (running, suspended) == (False, False)


def test_frame_waiting_on_a_future_that_references_it_is_collected(store_answers):
    async def main():
        future = asyncio.get_running_loop().create_future()
        future.store = store = InMemoryDataStore(CHUNKS)
        store.answer = lambda: future
        store.coroutine = query("capital", store, EchoLMInvoker())
        store.coroutine.send(None)  # suspended on the future, which holds the coroutine through the store
        return weakref.ref(store)

    ref = asyncio.run(main())
    gc.collect()
    assert ref() is None


def test_cycle_through_an_object_with_del_is_collected(store_answers):
    deleted = []

    class Finalized(InMemoryDataStore):
        def __del__(self):
            deleted.append(True)

    holder = Finalized(CHUNKS)
    holder.answer = lambda: Step([])
    holder.coroutine = query("capital", holder, EchoLMInvoker())
    assert holder.coroutine.send(None) == "tick"
    ref = weakref.ref(holder)
    del holder
    gc.collect()
    assert ref() is None and deleted == [True]


# --- awaiting -----------------------------------------------------------------------------------------


@pytest.mark.parametrize("function", [query, py_query], ids=["native", "python"])
def test_second_awaiter_is_refused_and_the_first_run_goes_on(retrieving, store, lm, function):
    release = []

    async def slow(question, top_k):
        await asyncio.sleep(0)
        await asyncio.sleep(0)
        return CHUNKS

    retrieving(lambda question, top_k: slow(question, top_k))

    async def main():
        coroutine = function("capital", store, lm)

        async def await_it():
            return await coroutine

        first = asyncio.ensure_future(await_it())
        await asyncio.sleep(0)
        second = asyncio.ensure_future(await_it())
        with pytest.raises(RuntimeError, match="^coroutine is being awaited already$"):
            await second
        release.append(await first)

    asyncio.run(main())
    assert release[0]["chunks"] == CHUNKS


@types.coroutine
def generator_based(value):
    yield from asyncio.sleep(0).__await__()
    return value


class NotAwaitable:
    __await__ = None


@pytest.mark.parametrize("value, expected", [
    (generator_based(1), True),
    (NotAwaitable(), False),
    (iter([]), False),
    (True, False),
], ids=["generator-based coroutine", "__await__ None", "plain generator", "bool"])
def test_awaitability_is_inspect_isawaitable(value, expected):
    assert inspect.isawaitable(value) is expected
    strategy = RoutedStrategy().add_branch("yes", lambda q: value, answer_pipeline("yes")).add_branch(
        "no", lambda q: True, answer_pipeline("no"))
    # The first classifier decides: awaited when awaitable (the generator gives 1), else its truth.
    assert strategy.run("q")["response"] == ("yes" if expected or value else "no")


class GeneratorFilter(BaseRelevanceFilter):
    def filter(self, chunks, query):
        return generator_based(chunks[:1])

    _filter = filter


class GeneratorRouter(BaseRouter):
    def _select_route(self, query):
        return query

    def run(self, source):
        return generator_based(source.upper())

    def route(self, query):
        return generator_based("b")


def gathered_routes():
    state = asyncio.run(MultiQueryRoutingPipeline(Decomposer(), GeneratorRouter()).build().invoke({"query": "q"}))
    return [(route.sub_query, route.route) for route in state["routing_plan"]]


def agentic_selection():
    def selector(query, chunks, selected_chunk_limit):
        return generator_based({"selected_chunks": chunks[:1]})

    def evaluator(query, chunks):
        return generator_based({"is_sufficient": True})

    state = asyncio.run(AgenticRetrievalPipeline(ListRetriever(), selector, evaluator).build().invoke({"query": "q"}))
    return [chunk.id for chunk in state["selected_chunks"]]


# Each component hands back a generator-based coroutine, which `await` accepts as Python's does.
GENERATOR_BASED = {
    "CRAG evaluator": (lambda: CRAG(ListRetriever(), IdsAnswer()).with_relevance_evaluator(GeneratorFilter())
                       .run("q")["response"], "paris"),
    "RoutedStrategy router": (lambda: RoutedStrategy().set_router(GeneratorRouter()).add_branch(
        "a", branch=answer_pipeline("a")).add_branch("b", branch=answer_pipeline("b")).run("q")["response"], "b"),
    "routing router": (gathered_routes, [("a", "A"), ("b", "B")]),
    "agentic stages": (agentic_selection, ["paris"]),
}


@pytest.mark.parametrize("run, expected", GENERATOR_BASED.values(), ids=GENERATOR_BASED.keys())
def test_generator_based_coroutines_are_awaited(run, expected):
    assert run() == expected


def test_generator_based_coroutine_awaited_many_times(store_answers, store, lm):
    store.answer = lambda: generator_based(CHUNKS)
    for _ in range(1000):  # the generator's code object is looked at and given back each time
        assert asyncio.run(query("capital", store, lm))["chunks"] == CHUNKS


# --- warnings and introspection -----------------------------------------------------------------------


@pytest.mark.parametrize("make, qualname", [
    (lambda store, lm: query("capital", store, lm), "query"),
    (lambda store, lm: NaiveRAG(ListRetriever(), IdsAnswer()).arun("capital"), "Strategy.arun"),
    (lambda store, lm: MapReduceRAG(Words(), ListRetriever(), IdsAnswer()).arun("capital"), "MapReduceRAG.arun"),
])
def test_never_awaited_coroutine_warns_as_async_def(store, lm, make, qualname):
    with pytest.warns(RuntimeWarning, match=f"^coroutine '{qualname}' was never awaited$"):
        coroutine = make(store, lm)
        del coroutine
        gc.collect()
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        make(store, lm).close()  # closed before it ran: nothing to warn about
        gc.collect()


def test_coroutine_state_as_inspect_reads_it(retrieving, store, lm):
    retrieving(lambda question, top_k: Step([]))
    coroutine = query("capital", store, lm)
    assert (coroutine.cr_running, coroutine.cr_suspended, coroutine.cr_origin) == (False, False, None)
    coroutine.send(None)
    assert coroutine.cr_suspended is True
    assert inspect.getcoroutinestate(coroutine) == inspect.CORO_SUSPENDED
    coroutine.close()
    assert (coroutine.cr_suspended, coroutine.cr_await) == (False, None)


@pytest.mark.parametrize("function", [query, py_query], ids=["native", "python"])
def test_return_inside_an_except_block_chains_the_handled_error(store, lm, function):
    coroutine = function("capital", store, lm)
    try:
        raise KeyError("handled")
    except KeyError:
        with pytest.raises(StopIteration) as stop:
            while True:
                coroutine.send(None)
    assert type(stop.value.__context__) is KeyError


class MakesNoException(Exception):
    def __new__(cls, *args):
        return 5


@pytest.mark.parametrize("started", [False, True], ids=["fresh", "suspended"])
def test_thrown_class_that_makes_no_exception_is_refused(retrieving, store, lm, started):
    def case():
        outcomes = {}
        for name, function in [("native", query), ("python", py_query)]:
            retrieving(lambda question, top_k: Step([]))
            coroutine = function("capital", store, lm)
            if started:
                coroutine.send(None)
            try:
                coroutine.throw(MakesNoException)
            except TypeError as error:
                outcomes[name] = str(error)
            coroutine.close()
        return outcomes

    outcomes = run_isolated(case)
    assert outcomes["native"] == outcomes["python"]
    assert "should have returned an instance of BaseException, not int" in outcomes["native"]


@pytest.mark.parametrize("attribute", ["__name__", "__qualname__"])
def test_names_are_the_coroutines_own_as_for_async_def(store, lm, attribute):
    outcomes = {}
    for name, function in [("native", query), ("python", py_query)]:
        coroutine = function("capital", store, lm)
        made_with = getattr(coroutine, attribute)
        refusals = []
        for change in (lambda: setattr(coroutine, attribute, b"x" * 1000), lambda: delattr(coroutine, attribute)):
            with pytest.raises(TypeError) as refused:
                change()
            refusals.append(str(refused.value))
        setattr(coroutine, attribute, "renamed")
        outcomes[name] = (made_with == getattr(function, attribute), refusals, getattr(coroutine, attribute),
                          "renamed" in repr(coroutine) if attribute == "__qualname__" else None)
        coroutine.close()
    assert outcomes["native"] == outcomes["python"]
