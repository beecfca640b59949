"""Small components shared by the preset strategy tests: they answer deterministically and record calls."""

import asyncio

from orvo_core.schema import Chunk, Component
from orvo_generation.relevance_filter.relevance_filter import BaseRelevanceFilter
from orvo_retrieval.query_transformer.query_transformer import BaseQueryTransformer
from orvo_retrieval.reranker.reranker import BaseReranker
from orvo_retrieval.retriever.retriever import BaseRetriever

PARIS = Chunk(id="paris", content="Paris is the capital of France.")
BERLIN = Chunk(id="berlin", content="Berlin is the capital of Germany.")
ROME = Chunk(id="rome", content="Rome is the capital of Italy.")
WEB = Chunk(id="web", content="A web page about capitals.")


def run(coroutine):
    return asyncio.run(coroutine)


def names(steps):
    return [step.name for step in steps]


class ListRetriever(BaseRetriever):
    """Answers every query with the same chunks (cut to `top_k`) and records what it was asked."""

    def __init__(self, chunks=(PARIS, BERLIN, ROME)):
        self.chunks = list(chunks)
        self.calls = []

    async def _retrieve(self, query, top_k, query_filter):
        self.calls.append({"query": query, "top_k": top_k, "query_filter": query_filter})
        return self.chunks[:top_k]


class IdsAnswer(Component):
    """A response synthesizer that answers with the ids of the chunks it was given, in order."""

    def __init__(self):
        self.calls = []

    async def _run(self, query, chunks):
        self.calls.append({"query": query, "chunks": chunks})
        return ",".join(chunk.id for chunk in chunks or ())


class Keep(BaseRelevanceFilter):
    """A relevance filter whose verdict is `pick(chunks)`."""

    def __init__(self, pick):
        self.pick = pick

    def _filter(self, chunks, query):
        return self.pick(chunks)


class Reverse(BaseReranker):
    def _rerank(self, chunks, query):
        return list(reversed(chunks))


class Words(BaseQueryTransformer):
    """One query per word of the question."""

    def _transform(self, query):
        return query.split()
