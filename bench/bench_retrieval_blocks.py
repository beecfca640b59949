"""Retrieval blocks: orvo_rag against idiomatic pure-Python versions of the same operations.

Run by hand: `.venv/bin/python bench/bench_retrieval_blocks.py`.
Ratios are Python time / orvo_rag time (above 1: orvo_rag is faster).
"""

import asyncio
import inspect
import random
import sys
from enum import StrEnum
from pathlib import Path

sys.path.insert(0, str(Path(__file__).parent))

from harness import compare  # noqa: E402

from orvo_core.exceptions import DebugInfo  # noqa: E402
from orvo_core.schema import Chunk, Component  # noqa: E402
from orvo_inference.request_processor import LMRequestProcessor  # noqa: E402
from orvo_pipeline.pipeline import Pipeline  # noqa: E402
from orvo_pipeline.steps import transform, while_do  # noqa: E402
from pydantic import BaseModel, Field, ValidationError  # noqa: E402

from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline  # noqa: E402
from orvo_rag.blocks.retrieval.utils import concat_fusion, resolve_fusion_fn, rrf_fusion  # noqa: E402
from orvo_rag.error_handler import PassThroughBaseErrorHandler  # noqa: E402
from orvo_rag.exceptions import RAGTypeError, RAGValueError  # noqa: E402
from orvo_retrieval.utils import weighted_reciprocal_rank  # noqa: E402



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


class PyPolicy(StrEnum):
    BEST_EFFORT = "best_effort"
    EMPTY = "empty"


_OUTPUTS = ["initial_top_k", "top_k", "round_idx", "max_rounds", "selected_chunk_limit", "candidate_chunks",
            "selected_chunks", "evaluation"]


class PyAgenticRetrievalPipeline:
    """The same block with the same methods, written as plain Python over the same pipeline package."""

    def __init__(self, retriever, selector, evaluator, max_rounds=2, top_k=10, max_top_k=None, selected_chunk_limit=5,
                 on_insufficient=PyPolicy.BEST_EFFORT):
        self.retriever = retriever
        self.selector = selector
        self.evaluator = evaluator
        self.max_rounds = max_rounds
        self.top_k = top_k
        self.max_top_k = max_top_k
        self.selected_chunk_limit = selected_chunk_limit
        self.on_insufficient = PyPolicy(on_insufficient)

    def build(self):
        loop = while_do(
            body=[self._step(self._run_retriever, ["query", "top_k"], "candidate_chunks", "retrieve"),
                  self._step(self._run_selector, ["query", "candidate_chunks", "selected_chunk_limit"],
                             "selected_chunks", "select"),
                  self._step(self._run_evaluator, ["query", "selected_chunks"], "evaluation", "evaluate"),
                  self._step(self._prepare_retry, ["evaluation", "round_idx", "top_k", "initial_top_k"],
                             ["round_idx", "top_k"], "prepare_retry")],
            condition=self._should_continue_loop,
            name="loop",
        )
        return Pipeline(steps=[self._build_normalize_state_step(), loop, self._build_finalize_step()], state_type=PyState)

    @staticmethod
    def _step(operation, inputs, output, name):
        return transform(operation=operation, input_states=inputs, output_state=output, name=name,
                         error_handler=PassThroughBaseErrorHandler())

    def _build_normalize_state_step(self):
        def normalize(data):
            return self._serialize_initial_state(self._normalize_initial_state(data["query"]))

        return self._step(normalize, ["query"], _OUTPUTS, "normalize")

    def _build_finalize_step(self):
        return self._step(lambda data: self._finalize_selected_chunks(data["evaluation"], data["selected_chunks"]),
                          ["evaluation", "selected_chunks"], "selected_chunks", "finalize")

    def _should_continue_loop(self, state):
        if self._normalize_evaluation(state["evaluation"]).is_sufficient:
            return False
        return state["round_idx"] < state["max_rounds"]

    def _normalize_initial_state(self, query):
        return PyState(query=query, initial_top_k=self.top_k, top_k=self.top_k, max_rounds=self.max_rounds,
                       selected_chunk_limit=self.selected_chunk_limit)

    @staticmethod
    def _serialize_initial_state(state):
        return (state.initial_top_k, state.top_k, state.round_idx, state.max_rounds, state.selected_chunk_limit,
                state.candidate_chunks, state.selected_chunks, state.evaluation)

    async def _run_retriever(self, data):
        retrieved = await self.retriever.retrieve(query=data["query"], top_k=data["top_k"])
        return self._normalize_retrieved_chunks(retrieved)

    async def _run_selector(self, data):
        kwargs = {"query": data["query"], "chunks": data["candidate_chunks"],
                  "selected_chunk_limit": data["selected_chunk_limit"]}
        payload = await self._invoke_stage("selector", self.selector, kwargs, allow_pipeline=False)
        return self._normalize_selection(payload).selected_chunks

    async def _run_evaluator(self, data):
        kwargs = {"query": data["query"], "chunks": data["selected_chunks"]}
        payload = await self._invoke_stage("evaluator", self.evaluator, kwargs, allow_pipeline=True)
        return self._normalize_evaluation(payload)

    async def _invoke_stage(self, stage_name, stage, kwargs, *, allow_pipeline):
        if isinstance(stage, LMRequestProcessor):
            lm_output = await stage.process(**kwargs)
            if lm_output.structured_output is None:
                raise RAGValueError(f"`{stage_name}` returned no structured output.")
            return lm_output.structured_output
        if isinstance(stage, Component):
            return await stage.run(**kwargs)
        if allow_pipeline and isinstance(stage, Pipeline):
            return await stage.invoke(kwargs)
        if callable(stage) and not isinstance(stage, Pipeline):
            result = stage(**kwargs)
            return await result if inspect.isawaitable(result) else result
        raise RAGTypeError(f"Invalid `{stage_name}` type.")

    def _normalize_selection(self, payload):
        try:
            return PySelection.model_validate(payload)
        except ValidationError as exc:
            raise RAGValueError("The `selector` returned unsupported data.", debug_info=DebugInfo()) from exc

    def _normalize_evaluation(self, payload):
        try:
            return PyEvaluation.model_validate(payload)
        except ValidationError as exc:
            raise RAGValueError("The `evaluator` returned unsupported data.", debug_info=DebugInfo()) from exc

    def _normalize_retrieved_chunks(self, payload):
        if not isinstance(payload, list):
            raise RAGValueError("The `retriever` returned unsupported data.")
        normalized_chunks = []
        for chunk in payload:
            if not isinstance(chunk, Chunk):
                raise RAGValueError("The `retriever` returned unsupported data.")
            normalized_chunks.append(chunk)
        return normalized_chunks

    def _prepare_retry(self, data):
        if self._normalize_evaluation(data["evaluation"]).is_sufficient:
            return data["round_idx"], data["top_k"]
        next_top_k = data["top_k"] + data["initial_top_k"]
        if self.max_top_k is not None:
            next_top_k = min(next_top_k, self.max_top_k)
        return data["round_idx"] + 1, next_top_k

    def _finalize_selected_chunks(self, evaluation, selected_chunks):
        if not self._normalize_evaluation(evaluation).is_sufficient and self.on_insufficient == PyPolicy.EMPTY:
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


def main():
    chunk_lists = overlapping_chunk_lists()
    # What a retriever hands back per query: new chunk objects, sharing the ids of the stored ones.
    copies = [[chunk.model_copy() for chunk in chunk_list] for chunk_list in chunk_lists]
    assert concat_fusion(chunk_lists) == py_concat_fusion(chunk_lists)
    assert concat_fusion(copies) == py_concat_fusion(copies)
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

    rows = compare(
        [
            # Every `id` is read through the public lookup, as the loop reads it: the margin is the loop around
            # it, and the reading of one id where the loop reads a new id twice.
            ("concat_fusion, 16 x 1 000 chunks, overlapping, shared objects", lambda: concat_fusion(chunk_lists),
             lambda: py_concat_fusion(chunk_lists), 0.95),
            ("concat_fusion, the same as distinct copies", lambda: concat_fusion(copies),
             lambda: py_concat_fusion(copies), 0.95),
            ("rrf_fusion, 16 x 1 000 chunks, overlapping", lambda: rrf_fusion(chunk_lists),
             lambda: py_rrf_fusion(chunk_lists), 1.0),
            ("resolve_fusion_fn('concat')", lambda: resolve_fusion_fn("concat"), lambda: py_resolve_fusion_fn("concat"),
             1.0),
            ("resolve_fusion_fn(callable)", lambda: resolve_fusion_fn(custom), lambda: py_resolve_fusion_fn(custom), 1.0),
            ("agentic run, 3 rounds, trivial stages", run(native_pipeline), run(python_pipeline), 1.0),
        ]
    )
    loop.close()
    return rows


if __name__ == "__main__":
    main()
