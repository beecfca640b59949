"""Relevance filters: keep the chunks that bear on the query."""

import inspect
from abc import abstractmethod

from orvo_core.schema import Chunk, Component
from orvo_core.text import overlap


class BaseRelevanceFilter(Component):
    """`await filter(chunks=, query=)` returns the passing chunks as a list.

    As a step component it takes `chunks` and `query`.
    """

    async def filter(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        kept = self._filter(chunks, query)
        return list(await kept if inspect.isawaitable(kept) else kept)

    async def _run(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        return await self.filter(chunks=chunks, query=query)

    @abstractmethod
    def _filter(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        """The relevant chunks; may be a coroutine function."""


class OverlapRelevanceFilter(BaseRelevanceFilter):
    """Keeps chunks that share at least `min_overlap` words with the query, in their order."""

    def __init__(self, min_overlap: int = 1) -> None:
        self.min_overlap = min_overlap

    def _filter(self, chunks: list[Chunk], query: str) -> list[Chunk]:
        return [chunk for chunk in chunks if overlap(query, chunk.content) >= self.min_overlap]
