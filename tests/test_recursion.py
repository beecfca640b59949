"""Recursion through native functions and coroutines ends in RecursionError, as it does through Python code.

Each unbounded case runs in a forked child: before native calls and resumptions counted against the limit,
they overflowed the C stack and killed the interpreter."""

import asyncio
import gc
import importlib
import json
import pickle
import os
import sys
import threading
import typing

import pytest
from isolation import run_isolated

from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_inference.lm_invoker import EchoLMInvoker
from orvo_pipeline.pipeline import Pipeline
from orvo_pipeline.steps import transform
import orvo_rag
from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline
from orvo_rag.blocks.retrieval.utils import concat_fusion
from orvo_rag.core import Strategy, uses
from orvo_rag.core.strategy import _check_slot_type
from orvo_rag.strategies import RoutedStrategy


def leaf():
    return Pipeline([transform(operation=lambda data: "leaf", input_states=[], output_state="response", name="leaf")])


def routed_with(branch):
    return RoutedStrategy().add_branch("a", bool, branch).add_branch("b", bool, leaf())


class Delegating:
    """A pipeline whose run is the run of another strategy (or, at the bottom, a fixed state)."""

    def __init__(self, inner):
        self.inner = inner

    def invoke(self, initial_state=None, context=None):
        if self.inner is None:
            return asyncio.sleep(0, {"response": "bottom"})
        return self.inner().arun("q") if callable(self.inner) else self.inner.arun("q")


class DelegatingStrategy(Strategy):
    def __init__(self, inner):
        super().__init__()
        self.inner = inner

    def _build_pipeline(self):
        return Delegating(self.inner)


class BuildsItself(Strategy):
    def _build_pipeline(self):
        return self.build()


def routed_pair():
    first, second = RoutedStrategy(), RoutedStrategy()
    first.add_branch("a", bool, second).add_branch("b", bool, second)
    second.add_branch("a", bool, first).add_branch("b", bool, first)
    return first.build()


def runs_itself():
    strategy = DelegatingStrategy(None)
    strategy.inner = strategy
    return asyncio.run(strategy.arun("q"))


def a_new_delegating_strategy():
    return DelegatingStrategy(a_new_delegating_strategy)


def queries_itself():
    # Runs in the forked child only, so replacing the module's retriever class touches nothing else.
    store = InMemoryDataStore([])
    query_module = importlib.import_module("orvo_rag.query")

    class Retriever:
        def __init__(self, data_store):
            self.data_store = data_store

        async def retrieve(self, question, top_k):
            return (await orvo_rag.query(question, self.data_store, EchoLMInvoker()))["chunks"]

    query_module.VectorRetriever = Retriever
    return asyncio.run(orvo_rag.query("q", store, EchoLMInvoker()))


def self_nested_union():
    union = typing.Union[int, str]
    union.__args__ = (union,)
    return union


def slot_of_self_nested_union():
    class Slotted(Strategy):
        comp: self_nested_union() = uses()

        def _build_pipeline(self):
            return leaf()

    return Slotted().with_comp(1.5)


def in_a_thread_with_a_small_stack(case):
    def run():
        outcome = []
        threading.stack_size(512 * 1024)
        try:
            thread = threading.Thread(target=lambda: outcome.append(attempt(case)))
            thread.start()
            thread.join()
        finally:
            threading.stack_size(0)
        return outcome[0]

    return run


def attempt(case):
    try:
        case()
        return "returned"
    except RecursionError:
        return "RecursionError"


UNBOUNDED = {
    "routed strategies branching to each other": routed_pair,
    "a pipeline built by building it": lambda: BuildsItself().build(),
    "a run that awaits its own strategy's run": runs_itself,
    "a run that awaits a new strategy's run": lambda: asyncio.run(a_new_delegating_strategy().arun("q")),
    "query retrieving through query": queries_itself,
    "a slot type test of a union nested in itself": lambda: _check_slot_type(1.5, self_nested_union()),
    "a slot builder whose union is nested in itself": slot_of_self_nested_union,
}


@pytest.mark.parametrize("case", UNBOUNDED.values(), ids=UNBOUNDED.keys())
@pytest.mark.parametrize("where", ["main thread", "thread with a small stack"])
def test_unbounded_recursion_ends_in_recursion_error(case, where):
    run = in_a_thread_with_a_small_stack(case) if where != "main thread" else lambda: attempt(case)
    assert run_isolated(run) == "RecursionError"


def nested_routes(depth):
    strategy = routed_with(leaf())
    for _ in range(depth):
        strategy = routed_with(strategy)
    return strategy


def nested_runs(depth):
    strategy = DelegatingStrategy(None)
    for _ in range(depth):
        strategy = DelegatingStrategy(strategy)
    return strategy


def test_deep_but_bounded_nesting_still_works():
    assert nested_routes(300).build() is not None
    assert asyncio.run(nested_runs(1000).arun("q"))["response"] == "bottom"


@pytest.mark.skipif(sys.getallocatedblocks() == 0, reason="this allocator does not count blocks (PYTHONMALLOC)")
@pytest.mark.parametrize("case", [routed_pair, runs_itself], ids=["functions", "coroutines"])
def test_recursion_error_leaves_nothing_behind(case):
    def growth():
        for _ in range(3):
            attempt(case)
        gc.collect()
        before = sys.getallocatedblocks()
        for _ in range(20):
            attempt(case)
        gc.collect()
        return sys.getallocatedblocks() - before

    assert run_isolated(growth) < 150  # a leak per level would show thousands of blocks


def stage(fn):
    """The agentic block's native stage coroutine: calls `fn()` and awaits what it returns."""

    def f(*args, **kwargs):
        return None

    return AgenticRetrievalPipeline(None, f, f)._invoke_stage("s", fn, {}, allow_pipeline=False)


def nested(depth):
    value = []
    for _ in range(depth):
        value = [value]
    return value


def host_code(depth):
    """The host's own recursive C code, which counts its levels but checks no stack."""
    json.loads("[" * depth + "]" * depth)
    repr(nested(depth))
    pickle.dumps(nested(depth))


def shallow_native_work():
    class Chunk:
        id = "c"

    assert len(concat_fusion([[Chunk(), Chunk()]])) == 1
    return asyncio.run(stage(lambda: stage(lambda: "ok")))


def deep_native_chain_under_host_code(host_depth, every):
    """Native awaits nested until refused, each level running the host's recursive code above itself."""

    def level(depth):
        def fn():
            if depth % every == 0:
                host_code(host_depth)
            return level(depth + 1)

        return stage(fn)

    def run():
        try:
            asyncio.run(level(0))
        except RecursionError:
            return "RecursionError"

    return run


# Thread stacks from the smallest that Python runs native code in to the main thread's. The host code on
# top nests about three levels per KiB of stack (1 000 nested lists in a 256 KiB thread was the case that
# overflowed when the margin was a fixed 64 KiB); on the main thread its count limit ends the chain.
# AddressSanitizer's frames take several times the stack of a normal build's: a 64 KiB thread is too small for it.
UNDER_ASAN = "libasan" in os.environ.get("LD_PRELOAD", "")
STACKS = {
    "64 KiB": pytest.param(64, marks=pytest.mark.skipif(UNDER_ASAN, reason="AddressSanitizer's frames are larger")),
    "128 KiB": 128,
    "256 KiB": 256,
    "512 KiB": 512,
    "1 MiB": 1024,
    "main thread": None,
}


def on_stack(kib, case):
    if kib is None:
        return case

    def run():
        outcome = []
        threading.stack_size(kib * 1024)
        try:
            thread = threading.Thread(target=lambda: outcome.append(case()))
            thread.start()
            thread.join()
        finally:
            threading.stack_size(0)
        return outcome[0] if outcome else "the thread raised"

    return run


@pytest.mark.parametrize("kib", STACKS.values(), ids=STACKS.keys())
def test_native_code_on_any_thread_stack(kib):
    assert run_isolated(on_stack(kib, shallow_native_work)) == "ok"
    host_depth, every = (3 * kib, 1) if kib else (3000, 16)
    assert run_isolated(on_stack(kib, deep_native_chain_under_host_code(host_depth, every))) == "RecursionError"
