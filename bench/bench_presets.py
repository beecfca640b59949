"""Preset strategies: orvo_rag's NaiveRAG, CRAG, MapReduceRAG and RoutedStrategy against pure-Python versions.

Run by hand: `.venv/bin/python bench/bench_presets.py`.
Ratios are Python time / orvo_rag time (above 1: orvo_rag is faster).

The Python versions below subclass orvo_rag's own `Strategy` and `CompositeStrategy`, so both sides share
the slot builders, `build`'s cache, `run`/`arun` and the stand-in pipeline package underneath; what is
compared is exactly what a preset adds: its constructor, its `_build_pipeline` and the operations its
steps run (CRAG's decision, the routed branch selection, MapReduceRAG's `top_k` override). Components are
trivial, so the strategies' own work is not drowned by retrieval or synthesis. "first build()" rebuilds a
configured strategy (its cache dropped); "arun()" runs on one event loop kept for the whole benchmark;
"run()" pays for a new event loop per call on both sides.
"""

import asyncio
import inspect
import sys
from enum import StrEnum
from pathlib import Path
from typing import Any, NamedTuple, cast

sys.path.insert(0, str(Path(__file__).parent))

from harness import compare  # noqa: E402

from orvo_core.schema import Chunk, Component  # noqa: E402
from orvo_generation.relevance_filter.relevance_filter import BaseRelevanceFilter  # noqa: E402
from orvo_pipeline.steps import map_reduce, step, subgraph, switch, transform  # noqa: E402
from orvo_rag.blocks.retrieval import QueryExpansionPipeline  # noqa: E402
from orvo_rag.blocks.retrieval.utils import resolve_fusion_fn  # noqa: E402
from orvo_rag.constants import StateKeys  # noqa: E402
from orvo_rag.core import CompositeStrategy, Strategy, StrategyState, uses  # noqa: E402
from orvo_rag.error_handler import PassThroughBaseErrorHandler  # noqa: E402
from orvo_rag.exceptions import RAGRuntimeError, RAGValueError  # noqa: E402
from orvo_rag.strategies import CRAG, MapReduceRAG, NaiveRAG, RoutedStrategy  # noqa: E402
from orvo_retrieval.query_transformer.query_transformer import BaseQueryTransformer  # noqa: E402
from orvo_retrieval.reranker.reranker import BaseReranker  # noqa: E402
from orvo_retrieval.retriever.retriever import BaseRetriever  # noqa: E402


# --- the pure-Python presets, written the idiomatic way --------------------------------------------------


class PyNaiveRAG(Strategy):
    """Linear RAG strategy with optional slots."""

    query_expansion: QueryExpansionPipeline | None = uses(description="Optional query expansion pipeline")
    reranker: BaseReranker | None = uses(description="Optional reranker")
    relevance_filter: BaseRelevanceFilter | None = uses(description="Optional relevance filter")

    def __init__(self, retriever, response_synthesizer):
        super().__init__()
        if retriever is None:
            raise RAGValueError("Missing `retriever`. Pass a retriever and retry.")
        if response_synthesizer is None:
            raise RAGValueError("Missing `response_synthesizer`. Pass a response synthesizer and retry.")
        self._retriever = retriever
        self._response_synthesizer = response_synthesizer

    @staticmethod
    def _build_retrieve_step(query_expansion, retriever):
        if query_expansion is not None:
            return subgraph(
                subgraph=query_expansion.build(retriever),
                output_state_map={StateKeys.CHUNKS: StateKeys.CHUNKS},
                name="expand_and_retrieve",
            )
        return step(
            component=retriever,
            input_map={
                StateKeys.QUERY: StateKeys.USER_QUERY,
                StateKeys.QUERY_FILTER: StateKeys.QUERY_FILTER,
                StateKeys.TOP_K: StateKeys.TOP_K,
                StateKeys.THRESHOLD: StateKeys.THRESHOLD,
            },
            output_state=StateKeys.CHUNKS,
            name="retrieve",
        )

    @staticmethod
    def _build_filter_step(relevance_filter):
        return step(
            component=relevance_filter,
            input_map={StateKeys.CHUNKS: StateKeys.CHUNKS, StateKeys.QUERY: StateKeys.USER_QUERY},
            output_state=StateKeys.CHUNKS,
            name="filter_relevance",
        )

    @staticmethod
    def _build_rerank_step(reranker):
        return step(
            component=reranker,
            input_map={StateKeys.CHUNKS: StateKeys.CHUNKS, StateKeys.QUERY: StateKeys.USER_QUERY},
            output_state=StateKeys.CHUNKS,
            name="rerank",
        )

    @staticmethod
    def _build_synthesize_step(response_synthesizer):
        return step(
            component=response_synthesizer,
            input_map={StateKeys.QUERY: StateKeys.USER_QUERY, StateKeys.CHUNKS: StateKeys.CHUNKS},
            output_state=StateKeys.RESPONSE,
            name="synthesize",
        )

    def _build_pipeline(self):
        pipeline = self._build_retrieve_step(self.query_expansion, self._retriever)
        if self.relevance_filter is not None:
            pipeline = pipeline | self._build_filter_step(self.relevance_filter)
        if self.reranker is not None:
            pipeline = pipeline | self._build_rerank_step(self.reranker)
        pipeline = pipeline | self._build_synthesize_step(self._response_synthesizer)
        pipeline.state_type = StrategyState
        return pipeline


RELEVANT, IRRELEVANT, AMBIGUOUS = "relevant", "irrelevant", "ambiguous"


class PyCRAG(Strategy):
    """Corrective RAG with relevance-based routing."""

    relevance_evaluator: BaseRelevanceFilter | None = cast(BaseRelevanceFilter | None, uses(description="Evaluator"))
    web_retriever: BaseRetriever | None = cast(BaseRetriever | None, uses(description="Web retriever"))
    reranker: BaseReranker | None = cast(BaseReranker | None, uses(description="Reranker"))

    def __init__(self, retriever, response_synthesizer):
        super().__init__()
        self._retriever = retriever
        self._response_synthesizer = response_synthesizer

    async def _decide_retrieval(self, query, chunks):
        relevance_evaluator = self.relevance_evaluator
        if relevance_evaluator is None:
            return RELEVANT, chunks
        filtered = await relevance_evaluator.filter(chunks=chunks, query=query)
        if len(filtered) == 0:
            return IRRELEVANT, filtered
        if len(filtered) == len(chunks):
            return RELEVANT, filtered
        return AMBIGUOUS, filtered

    async def _route_decision_op(self, data: dict[str, Any]):
        query = cast(str, data[StateKeys.QUERY])
        chunks = cast(list[Chunk], data.get(StateKeys.CHUNKS) or [])
        return await self._decide_retrieval(query=query, chunks=chunks)

    @staticmethod
    def _unexpected_route_op(data):
        route = data.get(StateKeys.RETRIEVAL_DECISION)
        raise RAGRuntimeError(
            f"Unsupported retrieval decision: {route}. Make the retrieval evaluator return a supported decision and retry."
        )

    def _build_generate_steps(self, chunk_state, prefix):
        steps = []
        if self.reranker is not None:
            steps.append(
                step(
                    component=self.reranker,
                    input_map={StateKeys.CHUNKS: chunk_state, StateKeys.QUERY: StateKeys.USER_QUERY},
                    output_state=StateKeys.CHUNKS,
                    name=f"{prefix}_rerank",
                )
            )
        steps.append(
            step(
                component=self._response_synthesizer,
                input_map={
                    StateKeys.QUERY: StateKeys.USER_QUERY,
                    StateKeys.CHUNKS: StateKeys.CHUNKS if self.reranker is not None else chunk_state,
                },
                output_state=StateKeys.RESPONSE,
                name=f"{prefix}_synthesize",
            )
        )
        return steps

    def _build_pipeline(self):
        retrieve = step(
            component=self._retriever,
            input_map={
                StateKeys.QUERY: StateKeys.USER_QUERY,
                StateKeys.QUERY_FILTER: StateKeys.QUERY_FILTER,
                StateKeys.TOP_K: StateKeys.TOP_K,
                StateKeys.THRESHOLD: StateKeys.THRESHOLD,
            },
            output_state=StateKeys.CHUNKS,
            name="retrieve",
        )
        decide = transform(
            operation=self._route_decision_op,
            input_map={StateKeys.QUERY: StateKeys.USER_QUERY, StateKeys.CHUNKS: StateKeys.CHUNKS},
            output_state=[StateKeys.RETRIEVAL_DECISION, StateKeys.FILTERED_CHUNKS],
            name="decide_retrieval_route",
        )
        relevant = self._build_generate_steps(chunk_state=StateKeys.CHUNKS, prefix=RELEVANT)
        ambiguous = self._build_generate_steps(chunk_state=StateKeys.FILTERED_CHUNKS, prefix=AMBIGUOUS)
        if self.web_retriever is None:
            irrelevant = self._build_generate_steps(chunk_state=StateKeys.CHUNKS, prefix=IRRELEVANT)
        else:
            web_retrieve = step(
                component=self.web_retriever,
                input_map={
                    StateKeys.QUERY: StateKeys.USER_QUERY,
                    StateKeys.QUERY_FILTER: StateKeys.QUERY_FILTER,
                    StateKeys.TOP_K: StateKeys.TOP_K,
                    StateKeys.THRESHOLD: StateKeys.THRESHOLD,
                },
                output_state=StateKeys.CHUNKS,
                name="web_retrieve",
            )
            irrelevant = [web_retrieve, *self._build_generate_steps(chunk_state=StateKeys.CHUNKS, prefix=IRRELEVANT)]
        default = transform(
            operation=self._unexpected_route_op,
            input_map={StateKeys.RETRIEVAL_DECISION: StateKeys.RETRIEVAL_DECISION},
            output_state=StateKeys.RESPONSE,
            name="raise_unexpected_route",
            error_handler=PassThroughBaseErrorHandler(),
        )
        route = switch(
            condition=lambda state: str(state[StateKeys.RETRIEVAL_DECISION]),
            branches={RELEVANT: relevant, IRRELEVANT: irrelevant, AMBIGUOUS: ambiguous},
            default=default,
            name="route_by_retrieval_decision",
        )
        pipeline = retrieve | decide | route
        pipeline.state_type = StrategyState
        return pipeline


class PyMapReduceRAG(Strategy):
    """Map-reduce based RAG strategy."""

    reranker: BaseReranker | None = cast(BaseReranker | None, uses(description="Reranker"))

    def __init__(self, transformer, retriever, response_synthesizer, fuse_fn="rrf", top_k=5):
        super().__init__()
        if transformer is None:
            raise RAGValueError("Missing `transformer`. Pass a transformer and retry.")
        if retriever is None:
            raise RAGValueError("Missing `retriever`. Pass a retriever and retry.")
        if response_synthesizer is None:
            raise RAGValueError("Missing `response_synthesizer`. Pass a response synthesizer and retry.")
        self._retriever = retriever
        self._response_synthesizer = response_synthesizer
        self._transformer = transformer
        self._fusion_fn = resolve_fusion_fn(fuse_fn)
        self._top_k = self._validate_top_k(top_k, argument_name="top_k")

    @staticmethod
    def _validate_top_k(top_k, argument_name):
        if top_k < 1:
            raise RAGValueError(f"Invalid {argument_name}. Set it to 1 or more and retry.")
        return top_k

    def run(self, question, top_k=None, **kwargs):
        effective = self._top_k if top_k is None else top_k
        self._validate_top_k(effective, argument_name="top_k")
        return super().run(question=question, top_k=effective, **kwargs)

    async def arun(self, question, top_k=None, **kwargs):
        effective = self._top_k if top_k is None else top_k
        self._validate_top_k(effective, argument_name="top_k")
        return await super().arun(question=question, top_k=effective, **kwargs)

    def _build_pipeline(self):
        pipeline = step(
            component=self._transformer,
            input_map={StateKeys.QUERY: StateKeys.USER_QUERY},
            output_state=StateKeys.QUERIES,
            name="expand_query",
        ) | map_reduce(
            output_state=StateKeys.CHUNKS,
            map_func=self._retriever,
            reduce_func=self._fusion_fn,
            input_map={
                StateKeys.QUERY: StateKeys.QUERIES,
                StateKeys.QUERY_FILTER: StateKeys.QUERY_FILTER,
                StateKeys.TOP_K: StateKeys.TOP_K,
                StateKeys.THRESHOLD: StateKeys.THRESHOLD,
            },
            name="retrieve_and_fuse",
        )
        if self.reranker is not None:
            pipeline = pipeline | step(
                component=self.reranker,
                input_map={StateKeys.CHUNKS: StateKeys.CHUNKS, StateKeys.QUERY: StateKeys.USER_QUERY},
                output_state=StateKeys.CHUNKS,
                name="rerank",
            )
        pipeline = pipeline | step(
            component=self._response_synthesizer,
            input_map={StateKeys.QUERY: StateKeys.USER_QUERY, StateKeys.CHUNKS: StateKeys.CHUNKS},
            output_state=StateKeys.RESPONSE,
            name="synthesize",
        )
        pipeline.state_type = StrategyState
        return pipeline


NO_MATCH_BRANCH_NAME = "__no_match__"
MIN_BRANCH_COUNT = 2


class PyRouteMode(StrEnum):
    CLASSIFIER = "classifier"
    ROUTER = "router"


class _PyBranchSpec(NamedTuple):
    name: str
    classifier: Any
    branch: Any


class PyRoutedStrategy(CompositeStrategy):
    """Composite strategy that routes queries to one of multiple branches."""

    def __init__(self):
        super().__init__()
        self._branches = []
        self._branch_names = set()
        self._router = None
        self._mode = None

    def set_router(self, router):
        if self._mode == PyRouteMode.CLASSIFIER:
            raise RAGValueError("Cannot enable router mode after classifier branches are registered.")
        self._router = router
        self._mode = PyRouteMode.ROUTER
        self._pipeline = None
        return self

    def add_branch(self, name, classifier=None, branch=None):
        if name == NO_MATCH_BRANCH_NAME:
            raise RAGValueError(f"Branch name {name!r} is reserved for unmatched routes.")
        if name in self._branch_names:
            raise RAGValueError(f"Branch {name!r} is already registered.")
        if branch is None:
            raise RAGValueError("Missing branch. Pass a Strategy or Pipeline as the branch and retry.")
        if self._mode == PyRouteMode.ROUTER:
            if classifier is not None:
                raise RAGValueError("A classifier was given in router mode.")
        elif classifier is None:
            raise RAGValueError("Missing classifier.")
        else:
            self._mode = PyRouteMode.CLASSIFIER
        self._branches.append(_PyBranchSpec(name=name, classifier=classifier, branch=branch))
        self._branch_names.add(name)
        self._pipeline = None
        return self

    def _validate_branches(self):
        if len(self._branches) < MIN_BRANCH_COUNT:
            raise RAGValueError(f"Too few branches. Register at least {MIN_BRANCH_COUNT} branches and retry.")
        if self._mode == PyRouteMode.ROUTER:
            if self._router is None:
                raise RAGValueError("Missing router. Pass a router to RoutedStrategy and retry.")
            return
        if any(entry.classifier is None for entry in self._branches):
            raise RAGValueError("Missing classifier.")

    @staticmethod
    def _to_branch_pipeline(branch):
        return branch.build() if isinstance(branch, Strategy) else branch

    async def _select_branch_name(self, data):
        query = data[StateKeys.QUERY]
        if self._mode == PyRouteMode.ROUTER:
            if self._router is None:
                return NO_MATCH_BRANCH_NAME
            answer = await self._router.route(query)
            return answer if answer in self._branch_names else NO_MATCH_BRANCH_NAME
        for entry in self._branches:
            if entry.classifier is None:
                continue
            decision = entry.classifier(query)
            if inspect.isawaitable(decision):
                decision = await decision
            if decision:
                return entry.name
        return NO_MATCH_BRANCH_NAME

    @staticmethod
    def _raise_no_matching_branch(data):
        route = data.get(StateKeys.ROUTED_BRANCH)
        query = data.get(StateKeys.USER_QUERY)
        raise RAGRuntimeError(f"No matching route for query {query!r} (resolved route: {route!r}).")

    def _build_composite_pipeline(self):
        resolve = transform(
            operation=self._select_branch_name,
            input_map={StateKeys.QUERY: StateKeys.USER_QUERY},
            output_state=StateKeys.ROUTED_BRANCH,
            name="resolve_routed_branch",
        )
        branches = {
            entry.name: subgraph(subgraph=self._to_branch_pipeline(entry.branch), name=f"route_{entry.name}")
            for entry in self._branches
        }
        default = transform(
            operation=self._raise_no_matching_branch,
            input_map={StateKeys.ROUTED_BRANCH: StateKeys.ROUTED_BRANCH, StateKeys.USER_QUERY: StateKeys.USER_QUERY},
            output_state=StateKeys.RESPONSE,
            name="raise_no_matching_route",
            error_handler=PassThroughBaseErrorHandler(),
        )
        route = switch(
            condition=lambda state: str(state[StateKeys.ROUTED_BRANCH]),
            branches=branches,
            default=default,
            name="route_by_routed_branch",
        )
        pipeline = resolve | route
        pipeline.state_type = StrategyState
        return pipeline


# --- trivial components -------------------------------------------------------------------------------

CHUNKS = [Chunk(id=f"c{i}", content=f"chunk {i}") for i in range(3)]


class Retriever(BaseRetriever):
    def _run(self, query, query_filter=None, top_k=5, threshold=None):
        return [CHUNKS] * len(query) if isinstance(query, list) else CHUNKS

    async def _retrieve(self, query, top_k, query_filter):
        return CHUNKS


class KeepFirst(BaseRelevanceFilter):
    def _filter(self, chunks, query):
        return chunks[:1]

    def _run(self, chunks, query):
        return chunks[:1]


class Keep(BaseReranker):
    def _rerank(self, chunks, query):
        return chunks

    def _run(self, chunks, query):
        return chunks


class Twice(BaseQueryTransformer):
    def _transform(self, query):
        return [query, query]

    def _run(self, query):
        return [query, query]


class Answer(Component):
    def _run(self, query, chunks):
        return "answer"


def configured(naive_cls, crag_cls, map_reduce_cls, routed_cls):
    """The four presets, each with its optional components set, as the benchmark runs them."""
    naive = naive_cls(Retriever(), Answer()).with_relevance_filter(KeepFirst()).with_reranker(Keep())
    corrective = (
        crag_cls(Retriever(), Answer()).with_relevance_evaluator(KeepFirst()).with_web_retriever(Retriever()).with_reranker(Keep())
    )
    map_reduce_rag = map_reduce_cls(Twice(), Retriever(), Answer(), fuse_fn="concat").with_reranker(Keep())
    branches = [(name, naive_cls(Retriever(), Answer()).build()) for name in ("first", "second", "third")]
    routed = routed_cls()
    for (name, branch), accepts in zip(branches, (False, False, True)):
        routed.add_branch(name, (lambda verdict: lambda question: verdict)(accepts), branch)
    return {"NaiveRAG": naive, "CRAG": corrective, "MapReduceRAG": map_reduce_rag, "RoutedStrategy": routed}


def first_build(strategy):
    def build():
        strategy._pipeline = None
        strategy.build()

    return build


def main() -> None:
    orvo = configured(NaiveRAG, CRAG, MapReduceRAG, RoutedStrategy)
    python = configured(PyNaiveRAG, PyCRAG, PyMapReduceRAG, PyRoutedStrategy)
    loop = asyncio.new_event_loop()
    for name in orvo:  # both sides give the same answers before anything is timed
        assert orvo[name].run("question")["response"] == python[name].run("question")["response"] == "answer", name

    cases = []
    for name in orvo:
        cases.append((f"{name} first build()", first_build(orvo[name]), first_build(python[name]), 0.95))
    for name in orvo:
        cases.append(
            (f"{name} arun() on a running loop",
             lambda s=orvo[name]: loop.run_until_complete(s.arun("question")),
             lambda s=python[name]: loop.run_until_complete(s.arun("question")),
             0.95)
        )
    for name in orvo:
        cases.append((f"{name} run()", lambda s=orvo[name]: s.run("question"), lambda s=python[name]: s.run("question"), 0.95))
    compare(cases)
    loop.close()


if __name__ == "__main__":
    main()
