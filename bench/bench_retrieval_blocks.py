"""Retrieval blocks against idiomatic pure-Python versions of the same operations, side by side.

Run by hand: `.venv/bin/python bench/bench_retrieval_blocks.py`. Each row times orvo_rag and the
Python version in the same process, interleaved over repeats, and reports medians and the speed-up
(Python time / orvo_rag time; above 1 means orvo_rag is faster).
"""

import asyncio
import inspect
import random
import statistics
import time
from collections.abc import Callable

from orvo_core.exceptions import DebugInfo
from orvo_core.schema import Chunk, Component
from orvo_inference.request_processor import LMRequestProcessor
from orvo_pipeline.pipeline import Pipeline
from orvo_pipeline.steps import transform, while_do
from pydantic import BaseModel, Field, ValidationError

from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline
from orvo_rag.blocks.retrieval.utils import FUSION_REGISTRY, concat_fusion, resolve_fusion_fn, rrf_fusion
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.exceptions import RAGTypeError, RAGValueError
from orvo_retrieval.utils import weighted_reciprocal_rank

REPEATS = 15


# ---- idiomatic Python versions ----------------------------------------------------------------


def py_concat_fusion(chunk_lists):
    seen_ids = set()
    result = []
    for chunk_list in chunk_lists:
        for chunk in chunk_list:
            if chunk.id not in seen_ids:
                seen_ids.add(chunk.id)
                result.append(chunk)
    return result


def py_rrf_fusion(chunk_lists, k=60):
    if not chunk_lists:
        return []
    weights = [1.0] * len(chunk_lists)
    return weighted_reciprocal_rank(chunk_lists, weights=weights, rank_constant=k)


PY_REGISTRY = {"rrf": py_rrf_fusion, "concat": py_concat_fusion}


def py_resolve_fusion_fn(fn):
    if isinstance(fn, str):
        if fn not in PY_REGISTRY:
            raise RAGValueError(f"Unknown fusion strategy '{fn}'. Use a registered fusion strategy name and retry.")
        return PY_REGISTRY[fn]
    if callable(fn):
        return fn
    raise RAGTypeError("Invalid fusion function. Pass a fusion strategy name or a callable and retry.")


class PySelection(BaseModel):
    selected_chunks: list[Chunk]


class PyEvaluation(BaseModel):
    is_sufficient: bool


class PyState(BaseModel):
    query: str
    initial_top_k: int = 0
    top_k: int = 0
    max_rounds: int = 0
    selected_chunk_limit: int = 0
    round_idx: int = 0
    candidate_chunks: list[Chunk] = Field(default_factory=list)
    selected_chunks: list[Chunk] = Field(default_factory=list)
    evaluation: PyEvaluation = Field(default_factory=lambda: PyEvaluation(is_sufficient=False))


_OUTPUTS = ["initial_top_k", "top_k", "round_idx", "max_rounds", "selected_chunk_limit", "candidate_chunks",
            "selected_chunks", "evaluation"]


class PyAgenticRetrievalPipeline:
    """The same loop, written as plain Python over the same pipeline package."""

    def __init__(self, retriever, selector, evaluator, max_rounds=2, top_k=10, max_top_k=None, selected_chunk_limit=5):
        self.retriever = retriever
        self.selector = selector
        self.evaluator = evaluator
        self.max_rounds = max_rounds
        self.top_k = top_k
        self.max_top_k = max_top_k
        self.selected_chunk_limit = selected_chunk_limit
        self.empty_when_insufficient = False

    def build(self):
        def step(operation, inputs, output, name):
            return transform(operation=operation, input_states=inputs, output_state=output, name=name,
                             error_handler=PassThroughBaseErrorHandler())

        def normalize(data):
            state = PyState(query=data["query"], initial_top_k=self.top_k, top_k=self.top_k,
                            max_rounds=self.max_rounds, selected_chunk_limit=self.selected_chunk_limit)
            return tuple(getattr(state, key) for key in _OUTPUTS)

        loop = while_do(
            body=[
                step(self._run_retriever, ["query", "top_k"], "candidate_chunks", "retrieve"),
                step(self._run_selector, ["query", "candidate_chunks", "selected_chunk_limit"], "selected_chunks", "select"),
                step(self._run_evaluator, ["query", "selected_chunks"], "evaluation", "evaluate"),
                step(self._prepare_retry, ["evaluation", "round_idx", "top_k", "initial_top_k"], ["round_idx", "top_k"],
                     "prepare_retry"),
            ],
            condition=self._should_continue_loop,
            name="loop",
        )
        finalize = step(lambda data: self._finalize(data["evaluation"], data["selected_chunks"]),
                        ["evaluation", "selected_chunks"], "selected_chunks", "finalize")
        return Pipeline(steps=[step(normalize, ["query"], _OUTPUTS, "normalize"), loop, finalize], state_type=PyState)

    def _should_continue_loop(self, state):
        if self._normalize_evaluation(state["evaluation"]).is_sufficient:
            return False
        return state["round_idx"] < state["max_rounds"]

    async def _run_retriever(self, data):
        retrieved = await self.retriever.retrieve(query=data["query"], top_k=data["top_k"])
        if not isinstance(retrieved, list) or not all(isinstance(chunk, Chunk) for chunk in retrieved):
            raise RAGValueError("bad retriever output")
        return list(retrieved)

    async def _run_selector(self, data):
        kwargs = {"query": data["query"], "chunks": data["candidate_chunks"],
                  "selected_chunk_limit": data["selected_chunk_limit"]}
        payload = await self._invoke_stage(self.selector, kwargs, allow_pipeline=False)
        try:
            return PySelection.model_validate(payload).selected_chunks
        except ValidationError as exc:
            raise RAGValueError("bad selector output", debug_info=DebugInfo()) from exc

    async def _run_evaluator(self, data):
        payload = await self._invoke_stage(self.evaluator, {"query": data["query"], "chunks": data["selected_chunks"]},
                                           allow_pipeline=True)
        return self._normalize_evaluation(payload)

    async def _invoke_stage(self, stage, kwargs, *, allow_pipeline):
        if isinstance(stage, LMRequestProcessor):
            return (await stage.process(**kwargs)).structured_output
        if isinstance(stage, Component):
            return await stage.run(**kwargs)
        if allow_pipeline and isinstance(stage, Pipeline):
            return await stage.invoke(kwargs)
        if callable(stage) and not isinstance(stage, Pipeline):
            result = stage(**kwargs)
            return await result if inspect.isawaitable(result) else result
        raise RAGTypeError("bad stage")

    def _normalize_evaluation(self, payload):
        try:
            return PyEvaluation.model_validate(payload)
        except ValidationError as exc:
            raise RAGValueError("bad evaluator output", debug_info=DebugInfo()) from exc

    def _prepare_retry(self, data):
        if self._normalize_evaluation(data["evaluation"]).is_sufficient:
            return data["round_idx"], data["top_k"]
        next_top_k = data["top_k"] + data["initial_top_k"]
        if self.max_top_k is not None:
            next_top_k = min(next_top_k, self.max_top_k)
        return data["round_idx"] + 1, next_top_k

    def _finalize(self, evaluation, selected_chunks):
        if not self._normalize_evaluation(evaluation).is_sufficient and self.empty_when_insufficient:
            return []
        return selected_chunks


# ---- inputs ---------------------------------------------------------------------------------


def overlapping_chunk_lists(lists=16, size=1000, pool=1500, seed=7):
    """16 lists of 1 000 chunks drawn from 1 500 ids: most ids appear in most lists."""
    rng = random.Random(seed)
    chunks = [Chunk(id=f"chunk-{i}", content="") for i in range(pool)]
    return [rng.sample(chunks, size) for _ in range(lists)]


class TrivialRetriever:
    def __init__(self):
        self.chunks = [Chunk(id=f"c{i}") for i in range(64)]

    async def retrieve(self, query, top_k):
        return self.chunks[:top_k]


def select(query, chunks, selected_chunk_limit):
    return {"selected_chunks": chunks[:selected_chunk_limit]}


def evaluate(query, chunks):
    return {"is_sufficient": False}


# ---- timing ---------------------------------------------------------------------------------


def per_call(fn, loops):
    start = time.perf_counter()
    for _ in range(loops):
        fn()
    return (time.perf_counter() - start) / loops


def compare(rows):
    """rows: (label, orvo callable, python callable, loops). Interleaved repeats; medians per call."""
    timings = {label: ([], []) for label, *_ in rows}
    for repeat in range(REPEATS):
        for label, native, python, loops in rows:
            pair = [(0, native), (1, python)] if repeat % 2 == 0 else [(1, python), (0, native)]
            for index, fn in pair:
                timings[label][index].append(per_call(fn, loops))
    print(f"{'operation':<44} {'orvo_rag':>12} {'python':>12} {'speed-up':>9}")
    for label, *_ in rows:
        native, python = (statistics.median(t) for t in timings[label])
        print(f"{label:<44} {native * 1e6:>10.2f}us {python * 1e6:>10.2f}us {python / native:>8.2f}x")


def main():
    chunk_lists = overlapping_chunk_lists()
    assert concat_fusion(chunk_lists) == py_concat_fusion(chunk_lists)
    assert rrf_fusion(chunk_lists) == py_rrf_fusion(chunk_lists)

    def custom(chunk_lists):
        return []

    retriever = TrivialRetriever()
    native_block = AgenticRetrievalPipeline(retriever, select, evaluate, max_rounds=3, top_k=4)
    python_block = PyAgenticRetrievalPipeline(retriever, select, evaluate, max_rounds=3, top_k=4)
    native_pipeline, python_pipeline = native_block.build(), python_block.build()
    loop = asyncio.new_event_loop()

    def run(pipeline):
        return lambda: loop.run_until_complete(pipeline.invoke({"query": "q"}))

    assert run(native_pipeline)()["round_idx"] == run(python_pipeline)()["round_idx"] == 3

    compare([
        ("concat_fusion (16 x 1 000 chunks, overlap)", lambda: concat_fusion(chunk_lists),
         lambda: py_concat_fusion(chunk_lists), 20),
        ("rrf_fusion (16 x 1 000 chunks, overlap)", lambda: rrf_fusion(chunk_lists),
         lambda: py_rrf_fusion(chunk_lists), 5),
        ("resolve_fusion_fn('concat')", lambda: resolve_fusion_fn("concat"), lambda: py_resolve_fusion_fn("concat"),
         20000),
        ("resolve_fusion_fn(callable)", lambda: resolve_fusion_fn(custom), lambda: py_resolve_fusion_fn(custom), 20000),
        ("agentic run, 3 rounds, trivial stages", run(native_pipeline), run(python_pipeline), 200),
    ])
    loop.close()
    assert FUSION_REGISTRY["concat"] is concat_fusion


if __name__ == "__main__":
    main()
