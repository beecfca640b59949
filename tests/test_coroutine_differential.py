"""A native coroutine and its `async def` twin, driven side by side through the same random sequence of send,
throw, close, dropping and collection, over awaitables whose every method may re-enter the coroutine.

Each side lives in a forked child of its own, so a crash of the native side fails the example (and is shrunk
like any other failure) instead of ending the run, and neither side's collection, warnings or unraisable
errors mix with the other's. The test compares, after every step, what the step gave (value, exception type,
message, cause and context), the coroutine's flags, what the awaited iterator saw and did (with the outcome
of every re-entry it made), the warnings and the unraisable errors.

ORVO_DIFFERENTIAL_EXAMPLES sets the number of examples (`make differential` runs thousands)."""

import builtins
import gc
import inspect
import multiprocessing
import os
import signal
import sys
import traceback
import warnings
import weakref

from hypothesis import HealthCheck, settings
from hypothesis import strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, precondition, rule

from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline

EXAMPLES = int(os.environ.get("ORVO_DIFFERENTIAL_EXAMPLES", "100"))
STEP_TIMEOUT = 10  # seconds; a side that takes longer is hung, which fails the example too


def unused_stage(**kwargs):
    return None


BLOCK = AgenticRetrievalPipeline(None, unused_stage, unused_stage)


def native_stage(fn):
    """The block's native coroutine: calls `fn()` and awaits the result when it is awaitable."""
    return BLOCK._invoke_stage("s", fn, {}, allow_pipeline=False)


async def twin_stage(fn):
    result = fn()
    if inspect.isawaitable(result):
        return await result
    return result


# Named as the native one is, so the never-awaited warning reads the same.
twin_stage.__name__, twin_stage.__qualname__ = "_invoke_stage", "AgenticRetrievalPipeline._invoke_stage"
STAGES = {"native": native_stage, "python": twin_stage}


# --- what the awaited iterator does ------------------------------------------------------------------
#
# A script maps each method of the iterator to its reactions, played one per call: first an optional
# re-entry into the coroutine (send, throw or close, its outcome logged), then a result (yield a value,
# return one through StopIteration, raise, or re-raise what was thrown). A method missing from the script is
# missing from the iterator. Past the end of its reactions, a method does what a plain generator would:
# yields again, re-raises what was thrown, closes quietly.

REENTRIES = [("send", None), ("send", "again"), ("throw", (("instance", "KeyError"),)), ("close", None)]
RAISED = ["KeyError", "StopIteration", "GeneratorExit"]
RESULTS = {
    "__next__": ["yield", "return", *RAISED],
    "send": ["yield", "return", *RAISED],
    "throw": ["yield", "return", "reraise", *RAISED],
    "close": ["yield", *RAISED],
    "__del__": ["yield", "KeyError"],
}
DEFAULT_RESULT = {"__next__": "yield", "send": "yield", "throw": "reraise", "close": "yield", "__del__": "yield"}
EXCEPTIONS = {name: getattr(builtins, name) for name in RAISED}


def reactions(method, most):
    reaction = st.tuples(st.none() | st.sampled_from(REENTRIES), st.sampled_from(RESULTS[method]))
    return st.lists(reaction, max_size=most)


def optional(strategy):
    # Present first: the examples explore (and shrink towards) iterators with the whole protocol.
    return strategy | st.none()


SCRIPTS = st.fixed_dictionaries({
    "__next__": reactions("__next__", 3),
    "send": optional(reactions("send", 3)),
    "throw": optional(reactions("throw", 3)),
    "close": optional(reactions("close", 2)),
    "__del__": optional(reactions("__del__", 1)),
}).map(lambda script: {method: plays for method, plays in script.items() if plays is not None})

# What `fn()` returns: an awaitable over a scripted iterator (which holds the coroutine strongly, making a
# cycle, or through a weak reference), or another stage of the same side awaiting one.
HOSTILE = st.tuples(st.just("hostile"), SCRIPTS, st.booleans())
AWAITED = st.one_of(HOSTILE, st.tuples(st.just("nested"), HOSTILE | st.tuples(st.just("nested"), HOSTILE)))

# The arguments of `throw`: an instance, a class, or the deprecated (type, value, traceback) form.
THROWN_NAMES = st.sampled_from(["KeyError", "StopIteration", "GeneratorExit"])
THROWN = st.one_of(
    THROWN_NAMES.map(lambda name: (("instance", name),)),
    THROWN_NAMES.map(lambda name: (("class", name),)),
    st.builds(lambda name, value: (("class", name), value, ("none",)), THROWN_NAMES,
              st.sampled_from([("none",), ("text", "value")])),
    THROWN_NAMES.map(lambda name: (("class", name), ("instance", name), ("none",))),
)


def build_arg(spec):
    kind = spec[0]
    if kind == "instance":
        return EXCEPTIONS[spec[1]]("thrown")
    if kind == "class":
        return EXCEPTIONS[spec[1]]
    return None if kind == "none" else spec[1]


def describe(value):
    """What a step or a method gave, comparable across the two processes."""
    if value is None or isinstance(value, str):
        return value
    if isinstance(value, BaseException):
        return ("exception", type(value).__name__, str(value))
    if isinstance(value, type):
        return ("class", value.__name__)
    return ("object", type(value).__name__)


def outcome(action):
    try:
        return ("gave", describe(action()))
    except StopIteration as stop:
        return ("returned", describe(stop.value))
    except BaseException as error:
        return ("raised", type(error).__name__, str(error), describe(error.__cause__), describe(error.__context__))


def flags(coroutine):
    if coroutine is None:
        return "gone"
    return coroutine.cr_running, coroutine.cr_suspended, describe(coroutine.cr_await)


def act(coroutine, operation, argument):
    """One operation on the coroutine, as a step or as a re-entry."""
    if coroutine is None:
        return "gone"
    if operation == "send":
        return outcome(lambda: coroutine.send(argument))
    if operation == "throw":
        return outcome(lambda: coroutine.throw(*map(build_arg, argument)))
    return outcome(coroutine.close)


class Side:
    """One side's world, in its own process: the stage function, the log of what the iterators saw, and a weak
    reference to the coroutine that the test drives (the driver alone keeps it, unless a script makes a cycle)."""

    def __init__(self, kind):
        self.stage = STAGES[kind]
        self.log = []
        self.target = lambda: None

    def function(self, awaited):
        if awaited[0] == "nested":
            inner = self.function(awaited[1])
            return lambda: self.stage(inner)
        _, script, strong = awaited
        iterator_type = hostile_iterator_type(script)
        side = self

        class Awaitable:
            def __await__(self):
                target = side.target()
                return iterator_type(side, script, (lambda: target) if strong else weakref.ref(target))

        return Awaitable


class HostileIterator:
    """What `__await__` returns: plays its script, and reaches the coroutine through `target()`."""

    def __init__(self, side, script, target):
        self.side, self.script, self.target, self.calls = side, script, target, {}

    def __iter__(self):
        return self

    def __next__(self):
        return self.play("__next__", ())

    def play(self, method, args):
        plays = self.script[method]
        n = self.calls[method] = self.calls.get(method, 0) + 1
        reentry, result = plays[n - 1] if n <= len(plays) else (None, DEFAULT_RESULT[method])
        target = self.target()
        entry = [method, tuple(map(describe, args)), flags(target)]
        if reentry is not None:
            entry.append(act(target, *reentry))
        self.side.log.append(tuple(entry))
        value = f"{method} {n}"
        if result == "yield":
            return value
        if result == "return":
            raise StopIteration(value)
        if result == "reraise":
            raise thrown_exception(*args)
        raise EXCEPTIONS[result](value)


def thrown_exception(kind, value=None, traceback=None):
    """What a generator's `throw` raises for these arguments."""
    if isinstance(kind, BaseException):
        return kind
    if isinstance(value, BaseException):
        return value
    return kind() if value is None else kind(value)


def hostile_iterator_type(script):
    methods = {
        "send": lambda self, value: self.play("send", (value,)),
        "throw": lambda self, *args: self.play("throw", args),
        "close": lambda self: self.play("close", ()),
        "__del__": lambda self: self.play("__del__", ()),
    }
    return type("It", (HostileIterator,), {name: body for name, body in methods.items() if name in script})


def serve(connection, kind):
    """The child's loop: performs each operation the parent sends and replies with everything it saw."""
    # Collections happen at the steps that ask for them, the same on both sides, and see only what the child
    # made: walking the inherited heap would copy all of it into the child.
    gc.disable()
    gc.freeze()
    side = Side(kind)
    coroutine = None
    unraisable = []
    sys.unraisablehook = lambda u: unraisable.append(
        (type(u.exc_value).__name__, str(u.exc_value), type(u.object).__name__))
    while True:
        try:
            operation, argument = connection.recv()
        except EOFError:  # the parent has seen enough
            return
        with warnings.catch_warnings(record=True) as warned:
            warnings.simplefilter("always")
            result = None
            if operation == "start":
                coroutine = side.stage(side.function(argument))
                side.target = weakref.ref(coroutine)
            elif operation in ("drop", "finish"):
                coroutine = None
            elif operation != "collect":
                result = act(coroutine, operation, argument)
            if operation in ("collect", "finish"):
                gc.collect()
        # A warning keeps its source (the never-awaited coroutine) alive: only its text is kept.
        seen = [(w.category.__name__, str(w.message)) for w in warned]
        del warned
        connection.send((result, flags(coroutine), side.log, seen, unraisable))
        side.log, unraisable[:] = [], []
        if operation == "finish":
            return


class Child:
    """A forked process running one side; it ends when its connection closes."""

    live = set()  # the parent's ends of the connections to running children

    def __init__(self, kind):
        self.connection, child_end = multiprocessing.Pipe()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # fork beside idle threads of earlier tests
            self.pid = os.fork()
        if self.pid == 0:
            status = 1
            try:
                for connection in [self.connection, *Child.live]:
                    connection.close()  # a copy left open here would keep that child waiting forever
                serve(child_end, kind)
                status = 0
            except BaseException:
                traceback.print_exc()
            finally:
                os._exit(status)
        child_end.close()
        Child.live.add(self.connection)
        self.status = None

    def ask(self, operation):
        if self.status is None:
            try:
                self.connection.send(operation)
                if self.connection.poll(STEP_TIMEOUT):
                    return self.connection.recv()
                os.kill(self.pid, signal.SIGKILL)
            except (EOFError, OSError):
                pass
            self.end()
        return self.status

    def end(self):
        """Waits for the child, which ends when the connection closes; what ended it is the status."""
        if self.status is not None:
            return
        Child.live.discard(self.connection)
        self.connection.close()
        _, status = os.waitpid(self.pid, 0)
        if os.WIFSIGNALED(status):
            name = signal.Signals(os.WTERMSIG(status)).name
            self.status = ("hung",) if name == "SIGKILL" else ("crashed", name)
        else:
            self.status = ("exited", os.WEXITSTATUS(status))


class SideBySide(RuleBasedStateMachine):
    children = None
    held = True  # the driver still holds the coroutine
    diverged = False

    def step(self, operation):
        answers = {kind: child.ask(operation) for kind, child in self.children.items()}
        self.diverged = answers["native"] != answers["python"]
        assert not self.diverged, f"{operation}:\n  python {answers['python']}\n  native {answers['native']}"

    # Most of what can go wrong needs a suspended coroutine: half the examples begin with one.
    @initialize(awaited=AWAITED, started=st.booleans())
    def start(self, awaited, started):
        self.children = {kind: Child(kind) for kind in STAGES}
        self.step(("start", awaited))
        if started:
            self.step(("send", None))

    @precondition(lambda self: self.held)
    @rule()
    def send(self):
        self.step(("send", None))

    @precondition(lambda self: self.held)
    @rule()
    def send_value(self):
        self.step(("send", "value"))

    @precondition(lambda self: self.held)
    @rule(args=THROWN)
    def throw(self, args):
        self.step(("throw", args))

    @precondition(lambda self: self.held)
    @rule()
    def close(self):
        self.step(("close", None))

    @precondition(lambda self: self.held)
    @rule()
    def drop(self):
        self.held = False
        self.step(("drop", None))

    @rule()
    def collect(self):
        self.step(("collect", None))

    def teardown(self):
        if not self.children:
            return
        try:
            if not self.diverged:
                self.step(("finish", None))
        finally:
            for child in self.children.values():
                child.end()


SideBySide.TestCase.settings = settings(
    max_examples=EXAMPLES,
    stateful_step_count=10,
    deadline=None,
    derandomize=True,
    database=None,
    suppress_health_check=[HealthCheck.too_slow],
)
TestNativeCoroutineAsItsTwin = SideBySide.TestCase
