"""A native coroutine beside its `async def` twin where Python code re-enters it while it lets go of what it
awaits, throws odd things into it, or switches greenlets under it.

`stage(fn)` is the agentic block's native coroutine that calls `fn()` and awaits the result when it is
awaitable; `twin(fn)` is the same four lines as an `async def`.
"""

import gc
import importlib
import inspect
import os
import subprocess
import sys
import textwrap
import warnings
import weakref

import greenlet
import pytest
from isolation import run_isolated

from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline

STAGES = importlib.import_module("orvo_rag.blocks.retrieval.agentic_retrieval_pipeline")


def _unused_stage(**kwargs):
    return None


def stage(fn):
    return AgenticRetrievalPipeline(None, _unused_stage, _unused_stage)._invoke_stage("s", fn, {}, allow_pipeline=False)


async def twin(fn):
    result = fn()
    if inspect.isawaitable(result):
        return await result
    return result


MAKERS = {"native": stage, "python": twin}


def outcome(action):
    try:
        return ("gave", action())
    except StopIteration as stop:
        return ("returned", stop.value)
    except BaseException as error:
        return (type(error).__name__, str(error))


class Ticking:
    """What the coroutine awaits: yields "tick" for ever, and has neither `throw` nor `close`."""

    def __iter__(self):
        return self

    def __next__(self):
        return "tick"


class HandsOver:
    """An awaitable that hands its iterator to the await and keeps no reference to it: the coroutine that
    awaits it is then the iterator's only owner."""

    def __init__(self, iterator):
        self.iterator = iterator

    def __await__(self):
        iterator, self.iterator = self.iterator, None
        return iterator


def suspended_on(make, new_iterator):
    coroutine = make(lambda: HandsOver(new_iterator()))
    assert coroutine.send(None) == "tick"
    return coroutine


# --- re-entry while the coroutine lets go of what it awaits ----------------------------------------------

REENTRY = {
    "close": lambda coroutine: coroutine.close(),
    "send": lambda coroutine: coroutine.send(None),
    "throw": lambda coroutine: coroutine.throw(KeyError("again")),
}


class ReentersWhenReleased(Ticking):
    """Awaited by `coroutine` and held only by it: its release re-enters the coroutine."""

    def __init__(self, action, log):
        self.action, self.log, self.coroutine = action, log, None

    def __del__(self):
        self.log.append(outcome(lambda: REENTRY[self.action](self.coroutine)))


def released_while_closing(make, action, collect):
    log = []
    coroutine = suspended_on(make, lambda: ReentersWhenReleased(action, log))
    coroutine.cr_await.coroutine = coroutine  # a cycle: the coroutine holds the iterator, the iterator it
    if collect:
        del coroutine
        gc.collect()
        return None, log
    return outcome(coroutine.close), log


@pytest.mark.parametrize("collect", [False, True], ids=["close", "collected"])
@pytest.mark.parametrize("action", REENTRY)
def test_reentry_from_the_release_of_the_awaited_iterator_is_refused(action, collect):
    outcomes = {name: run_isolated(lambda: released_while_closing(make, action, collect)) for name, make in MAKERS.items()}
    assert outcomes["native"] == outcomes["python"]
    closed, log = outcomes["native"]
    assert log == [("ValueError", "coroutine already executing")]
    assert closed in (None, ("gave", None))


EXIT_SCRIPT = textwrap.dedent(f"""
    import sys
    sys.path.insert(0, {os.path.dirname(__file__)!r})
    from test_coroutine_edges import MAKERS, REENTRY, ReentersWhenReleased, suspended_on

    class Printed:
        def __init__(self, action):
            self.action = action
        def append(self, outcome):
            print(self.action, *outcome, flush=True)

    for action in REENTRY:
        coroutine = suspended_on(MAKERS[sys.argv[1]], lambda: ReentersWhenReleased(action, Printed(action)))
        coroutine.cr_await.coroutine = coroutine
    del coroutine
""")


def test_reentry_from_cycles_left_at_interpreter_exit_is_refused():
    outcomes = {}
    for name in MAKERS:
        done = subprocess.run([sys.executable, "-c", EXIT_SCRIPT, name], capture_output=True, text=True, timeout=60)
        outcomes[name] = (done.returncode, sorted(done.stdout.splitlines()))
    assert outcomes["native"] == outcomes["python"]
    assert outcomes["native"] == (0, [f"{action} ValueError coroutine already executing" for action in sorted(REENTRY)])


# --- throw and close, as the twin takes them ------------------------------------------------------------


class ClosesWithStop(Ticking):
    def close(self):
        raise StopIteration("from close")


class ShowsThrow(Ticking):
    def throw(self, *args):
        return repr(args)


def with_warnings_as_errors(action):
    def act(coroutine):
        with warnings.catch_warnings():
            warnings.simplefilter("error")
            return action(coroutine)

    return act


THROWS = {
    # A StopIteration that reaches the frame at its await ends the await with its value.
    "StopIteration, awaited iterator without throw": (Ticking, lambda c: c.throw(StopIteration("x"))),
    "StopIteration class": (Ticking, lambda c: c.throw(StopIteration)),
    "close, the awaited close raises StopIteration": (ClosesWithStop, lambda c: c.close()),
    # The awaited iterator's throw gets what throw() was given, as it was given.
    "class handed on as it is": (ShowsThrow, lambda c: c.throw(KeyError)),
    "non-exception handed on as it is": (ShowsThrow, lambda c: c.throw(5)),
    "three arguments handed on as they are": (ShowsThrow, lambda c: c.throw(KeyError, None, None)),
    # What the frame itself gets from the deprecated forms, and what they warn.
    "value of another class made into the argument": (Ticking, lambda c: c.throw(KeyError, ValueError("v"))),
    "value of a subclass kept": (Ticking, lambda c: c.throw(LookupError, KeyError("k"))),
    "tuple value unpacked": (Ticking, lambda c: c.throw(KeyError, ("a", "b"))),
    "three arguments under -W error": (Ticking, with_warnings_as_errors(lambda c: c.throw(KeyError, None, None))),
    "two arguments under -W error": (Ticking, with_warnings_as_errors(lambda c: c.throw(KeyError, None))),
    "instance with a value refused": (Ticking, lambda c: c.throw(KeyError(), 1)),
    "four arguments refused": (Ticking, lambda c: c.throw(KeyError, None, None, None)),
}


def thrown(make, iterator, action):
    coroutine = suspended_on(make, iterator)
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        given = outcome(lambda: action(coroutine))
    after = (coroutine.cr_suspended, outcome(lambda: coroutine.send(None)))
    coroutine.close()
    return given, [(w.category, str(w.message), w.filename) for w in caught], after


@pytest.mark.parametrize("iterator, action", THROWS.values(), ids=THROWS.keys())
def test_throw_and_close_end_as_for_async_def(iterator, action):
    assert thrown(stage, iterator, action) == thrown(twin, iterator, action)


# --- greenlets ------------------------------------------------------------------------------------------


class SwitchesOnTypeTest:
    """A stage whose first type test (before the body makes its first local) switches to `target`."""

    def __init__(self, target, result):
        self.target, self.result, self.switched = target, result, False

    @property
    def __class__(self):
        if not self.switched:
            self.switched = True
            self.target.switch()
        return type(self)

    def __call__(self):
        return self.result


def interleaved_on_greenlets():
    main = greenlet.getcurrent()

    def second_body():
        second = stage(SwitchesOnTypeTest(main, 1))
        assert outcome(lambda: second.send(None)) == ("returned", 1)

    other = greenlet.greenlet(second_body)

    # The first body keeps the module's `Pipeline` class in a local; this one leads back to the coroutine.
    class Kept(STAGES.Pipeline):
        pass

    real, STAGES.Pipeline = STAGES.Pipeline, Kept
    first = stage(SwitchesOnTypeTest(other, HandsOver(Ticking())))
    Kept.coroutine = first
    # The first body switches to the second, which switches back while its own body runs; the first goes on.
    assert first.send(None) == "tick"
    STAGES.Pipeline = real
    seen = Kept in gc.get_referents(first)
    # Frames freed for good, not kept for reuse, then the second body ends and its memory is reused.
    for spare in [stage(print) for _ in range(20)]:
        spare.close()
    other.switch()
    assert other.dead
    tuples = [tuple(range(n)) for n in range(40) for _ in range(20)]
    kept = weakref.ref(Kept)
    del first, Kept
    gc.collect()
    return seen, kept() is None, all(type(t) is tuple for t in tuples)


# greenlet saves a switched-out stack by copying it whole, redzones of AddressSanitizer's frames included,
# which that sanitizer reports as an overflow of greenlet's own.
@pytest.mark.skipif("libasan" in os.environ.get("LD_PRELOAD", ""), reason="greenlet copies stacks under ASan")
def test_locals_of_bodies_interleaved_on_greenlets_stay_with_their_own_frame():
    seen, collected, intact = run_isolated(interleaved_on_greenlets)
    assert seen, "the collector does not see the local through its coroutine"
    assert collected, "a cycle through a suspended coroutine's local was not collected"
    assert intact
