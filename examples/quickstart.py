"""A first look at orvo_rag: one-call answers, then a strategy of your own.

Loads the small bundled corpus into the in-memory datastore of the sibling stand-ins, answers three
questions with `orvo_rag.query`, then defines a `Strategy` subclass with a `uses()` slot, describes it
and runs it synchronously and asynchronously.
"""

import asyncio
import json
from pathlib import Path

import orvo_rag
from orvo_core.schema import Chunk
from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_generation.response_synthesizer import ResponseSynthesizer
from orvo_inference.lm_invoker.lm_invoker import EchoLMInvoker
from orvo_inference.prompt_builder import PromptBuilder
from orvo_inference.request_processor import LMRequestProcessor
from orvo_pipeline.steps import step
from orvo_rag import StateKeys
from orvo_rag.core import Strategy, StrategyState, uses
from orvo_retrieval.reranker.reranker import BaseReranker, OverlapReranker
from orvo_retrieval.retriever import VectorRetriever

CORPUS = Path(__file__).with_name("corpus.json")


def load_datastore() -> InMemoryDataStore:
    documents = json.loads(CORPUS.read_text(encoding="utf-8"))
    chunks = [Chunk(id=d["id"], content=d["content"], metadata={"topic": d["topic"]}) for d in documents]
    return InMemoryDataStore(chunks)


def chunk_ids(chunks) -> str:
    """The ids of the chunks an answer was made from, in order."""
    return ", ".join(chunk.id for chunk in chunks or ())


def show(question: str, answer: str, chunks) -> None:
    print(f"Q: {question}")
    print(f"A: {answer}")
    print(f"   chunks: {chunk_ids(chunks)}")
    print()


class TopicStrategy(Strategy):
    """Answers a question from the corpus, optionally reranking what it retrieved."""

    reranker: BaseReranker | None = uses(description="Reorders retrieved chunks before synthesis")

    def __init__(self, datastore, lm_invoker):
        super().__init__()
        self._retriever = VectorRetriever(data_store=datastore)
        prompts = PromptBuilder(system_template="", user_template="Context: {context}\n\nQuestion: {query}")
        self._synthesizer = ResponseSynthesizer.stuff(
            lm_request_processor=LMRequestProcessor(prompt_builder=prompts, lm_invoker=lm_invoker)
        )

    def _build_pipeline(self):
        pipeline = step(
            self._retriever,
            input_map={StateKeys.QUERY: StateKeys.USER_QUERY, StateKeys.TOP_K: StateKeys.TOP_K},
            output_state=StateKeys.CHUNKS,
            name="retrieve",
        )
        if self.reranker is not None:
            pipeline = pipeline | step(
                self.reranker,
                input_map={StateKeys.CHUNKS: StateKeys.CHUNKS, StateKeys.QUERY: StateKeys.USER_QUERY},
                output_state=StateKeys.CHUNKS,
                name="rerank",
            )
        pipeline = pipeline | step(
            self._synthesizer,
            input_map={StateKeys.QUERY: StateKeys.USER_QUERY, StateKeys.CHUNKS: StateKeys.CHUNKS},
            output_state=StateKeys.RESPONSE,
            name="synthesize",
        )
        pipeline.state_type = StrategyState
        return pipeline


async def one_call_answers(datastore, lm_invoker) -> None:
    print("== orvo_rag.query ==\n")
    for question in (
        "Why is Mars called the red planet?",
        "How does bread rise?",
        "What does a reranker do with retrieved chunks?",
    ):
        result = await orvo_rag.query(question, datastore, lm_invoker, top_k=3)
        show(question, result["response"], result["chunks"])


def strategy_answers(datastore, lm_invoker) -> None:
    print("== a Strategy subclass ==\n")
    print(TopicStrategy.describe())
    print()
    strategy = TopicStrategy(datastore, lm_invoker).with_reranker(OverlapReranker())

    question = "What does the asyncio event loop run?"
    state = strategy.run(question, top_k=3)
    print("run():")
    show(question, state["response"], state["chunks"])

    question = "How long does sunlight take to reach the Earth?"
    state = asyncio.run(strategy.arun(question, top_k=2))
    print("arun():")
    show(question, state["response"], state["chunks"])


def main() -> None:
    datastore = load_datastore()
    lm_invoker = EchoLMInvoker()
    asyncio.run(one_call_answers(datastore, lm_invoker))
    strategy_answers(datastore, lm_invoker)


if __name__ == "__main__":
    main()
