"""Small components shared by the tests: they answer deterministically, and most record their calls."""

import asyncio

from orvo_core.schema import Chunk, Component
from orvo_generation.relevance_filter.relevance_filter import BaseRelevanceFilter
from orvo_pipeline.router.router import BaseRouter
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
    """Answers every query with the same chunks, or with `chunks(query)` when given a function, cut to `top_k`.

    Records each query it answered (`calls`) and the keywords of each run as a step component (`runs`; a list
    of queries comes in one run), unless `record` is false.
    """

    record = True

    def __init__(self, chunks=(PARIS, BERLIN, ROME)):
        self.chunks = chunks if callable(chunks) else list(chunks)
        self.calls = []
        self.runs = []

    async def _run(self, **kwargs):
        if self.record:
            self.runs.append(kwargs)
        return await super()._run(**kwargs)

    async def _retrieve(self, query, top_k, query_filter):
        if self.record:
            self.calls.append({"query": query, "top_k": top_k, "query_filter": query_filter})
        chunks = self.chunks(query) if callable(self.chunks) else self.chunks
        return chunks[:top_k]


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


class FixedDecomposer(BaseQueryTransformer):
    """A decomposer whose output is whatever `make()` gives (a fresh generator each time, if it makes one)."""

    def __init__(self, make):
        self.make = make

    def _transform(self, query):
        return self.make()


class FixedRouter(BaseRouter):
    """A router whose route is whatever `pick(query)` returns or raises."""

    def __init__(self, pick):
        self.pick = pick

    def _select_route(self, query):
        return self.pick(query)


class Answering:
    """A ready pipeline that answers at once and becomes a tool."""

    async def invoke(self, initial_state=None, context=None):
        return {"response": "answer"}

    def as_tool(self, name, description):
        return (name, description)
