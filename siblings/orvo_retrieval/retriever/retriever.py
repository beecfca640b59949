"""Retriever base class."""

from abc import abstractmethod
from typing import Any

from orvo_core.schema import Chunk, Component

DEFAULT_TOP_K = 5


class BaseRetriever(Component):
    """`await retrieve(query, top_k=...)` returns chunks, best first.

    A list of queries gives one chunk list per query. `threshold` drops chunks scored below it.
    As a step component it takes `query`, `query_filter`, `top_k` and `threshold`.
    """

    async def retrieve(
        self, query: str | list[str], top_k: int | None = DEFAULT_TOP_K, query_filter: Any = None, threshold: float | None = None
    ) -> list[Chunk] | list[list[Chunk]]:
        if isinstance(query, list):
            return [await self._retrieve_one(one, top_k, query_filter, threshold) for one in query]
        return await self._retrieve_one(query, top_k, query_filter, threshold)

    async def _retrieve_one(self, query: str, top_k: int | None, query_filter: Any, threshold: float | None) -> list[Chunk]:
        chunks = await self._retrieve(query, top_k=DEFAULT_TOP_K if top_k is None else top_k, query_filter=query_filter)
        if threshold is None:
            return chunks
        return [chunk for chunk in chunks if chunk.score is not None and chunk.score >= threshold]

    async def _run(
        self, query: str | list[str], query_filter: Any = None, top_k: int | None = DEFAULT_TOP_K, threshold: float | None = None
    ) -> list[Chunk] | list[list[Chunk]]:
        return await self.retrieve(query, top_k=top_k, query_filter=query_filter, threshold=threshold)

    @abstractmethod
    async def _retrieve(self, query: str, top_k: int, query_filter: Any) -> list[Chunk]:
        """Chunks for one query, best first, at most `top_k`."""
