"""The cost of one `await` of a native coroutine from Python code, against an `async def` doing the same.

The coroutine is the agentic block's `_invoke_stage` with a plain callable stage: it runs to its end at the
first step, so the time is the call, the type tests and the way the result goes back to the awaiting frame
(StopIteration for a value, nothing at all for None). `Strategy.arun` end to end is in bench_strategy.py.
"""

import asyncio
import inspect

from harness import compare

from orvo_inference.request_processor import LMRequestProcessor
from orvo_core.schema import Component
from orvo_pipeline.pipeline import Pipeline
from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline


async def py_invoke_stage(self, stage_name, stage, kwargs, *, allow_pipeline):
    """The same dispatch as `_invoke_stage`, as an `async def`."""
    if isinstance(stage, LMRequestProcessor):
        raise AssertionError("not benchmarked")
    if isinstance(stage, Component):
        raise AssertionError("not benchmarked")
    if allow_pipeline and isinstance(stage, Pipeline):
        raise AssertionError("not benchmarked")
    if callable(stage) and not isinstance(stage, Pipeline):
        result = stage(**kwargs)
        if inspect.isawaitable(result):
            return await result
        return result
    raise AssertionError("not benchmarked")


def awaited_many(invoke, stage, count=1000):
    loop = asyncio.new_event_loop()
    kwargs = {}

    async def many():
        for _ in range(count):
            await invoke("selector", stage, kwargs, allow_pipeline=False)

    return lambda: loop.run_until_complete(many()), count


def main():
    block = AgenticRetrievalPipeline(None, lambda **kwargs: None, lambda **kwargs: None)
    native = block._invoke_stage

    def python(*args, **kwargs):
        return py_invoke_stage(block, *args, **kwargs)

    cases = []
    for label, stage in [("returns a value", lambda: 1), ("returns None", lambda: None)]:
        orvo_run, n = awaited_many(native, stage)
        python_run, _ = awaited_many(python, stage)
        cases.append((f"await, {label} x{n}", orvo_run, python_run, 0.9))
    return compare(cases)


if __name__ == "__main__":
    main()
