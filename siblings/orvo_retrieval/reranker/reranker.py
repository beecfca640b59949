"""Rerankers: reorder chunks for a query."""

import inspect
from abc import abstractmethod

from orvo_core.schema import Chunk, Component
from orvo_core.text import overlap


class BaseReranker(Component):
    """`await rerank(chunks, query)`; as a step component it takes `chunks` and `query`."""

    async def rerank(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        reranked = self._rerank(chunks, query)
        return await reranked if inspect.isawaitable(reranked) else reranked

    async def _run(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        return await self.rerank(chunks, query)

    @abstractmethod
    def _rerank(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        """The chunks in their new order; may be a coroutine function."""


class OverlapReranker(BaseReranker):
    """Most query words first; ties keep their order."""

    def _rerank(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        return sorted(chunks, key=lambda chunk: overlap(query, chunk.content), reverse=True)
