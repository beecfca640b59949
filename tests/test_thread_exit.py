"""Daemon threads that are inside native code when the interpreter exits.

On 3.13 a daemon thread that wakes during finalization is ended where it stands (`pthread_exit` inside the
GIL's acquisition): its native frames are unwound with no thread state, so nothing in them may touch Python,
and the unwind must reach the thread's start. Each case runs in a fresh interpreter that exits while its
daemon threads are busy, several times over, since the moment a thread wakes varies; the `def`/`async def`
twin of each exits cleanly, with status 0 and nothing on stderr.
"""

import subprocess
import sys
import textwrap

import pytest

PRELUDE = """
import asyncio, threading, time
from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline
from orvo_rag.blocks.retrieval.utils import concat_fusion
from orvo_rag.core import Strategy

def f(*args, **kwargs):
    return None

def stage(fn):
    return AgenticRetrievalPipeline(None, f, f)._invoke_stage("s", fn, {}, allow_pipeline=False)

def in_daemon_threads(loop, count=4):
    for _ in range(count):
        threading.Thread(target=loop, daemon=True).start()
    time.sleep(0.05)
"""

CASES = {
    # Each read of `id` sleeps, so a thread is often inside concat_fusion when the main thread exits.
    "fusion reading a sleeping property": """
        class Chunk:
            @property
            def id(self):
                time.sleep(0.001)
                return "x"

        chunk = Chunk()

        def loop():
            while True:
                concat_fusion([[chunk]])

        in_daemon_threads(loop)
    """,
    # A repeated id is dropped by the native frame that read it: the host can end the thread inside the
    # release, in the id's `__del__`.
    "a release whose __del__ sleeps": """
        class Id:
            def __hash__(self):
                return 1
            def __eq__(self, other):
                return True
            def __del__(self):
                time.sleep(0.001)

        class Chunk:
            @property
            def id(self):
                return Id()

        chunks = [Chunk() for _ in range(50)]

        def loop():
            while True:
                concat_fusion([chunks])

        in_daemon_threads(loop)
    """,
    # A thread parked in a native coroutine's step: its stage blocks in a sync call.
    "a native coroutine step in a blocking stage": """
        def blocking():
            time.sleep(0.001)
            return "done"

        def loop():
            while True:
                asyncio.run(stage(blocking))

        in_daemon_threads(loop)
    """,
    # A strategy run (native coroutines awaiting each other) whose pipeline blocks in a sync stage.
    "a strategy run through a blocking sync stage": """
        class Pipeline:
            def invoke(self, initial_state=None, context=None):
                return stage(lambda: time.sleep(0.001) or {"response": "r"})

        class Blocking(Strategy):
            def _build_pipeline(self):
                return Pipeline()

        def loop():
            strategy = Blocking()
            while True:
                strategy.run("q")

        in_daemon_threads(loop)
    """,
}


@pytest.mark.parametrize("case", CASES.values(), ids=CASES.keys())
def test_exit_with_daemon_threads_in_native_code(case):
    script = PRELUDE + textwrap.dedent(case)
    for _ in range(4):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
        assert (done.returncode, done.stderr) == (0, "")
