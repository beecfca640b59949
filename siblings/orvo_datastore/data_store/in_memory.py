"""A datastore held in a list, searched by word overlap in place of embeddings."""

from collections.abc import Callable, Iterable, Mapping
from typing import Any

from orvo_core.schema import Chunk
from orvo_core.text import overlap, words

from orvo_datastore.data_store.base import BaseDataStore, CapabilityType


class InMemoryDataStore(BaseDataStore):
    """Stores chunks in insertion order and registers the vector capability unless told otherwise.

    Similarity is the share of the query's words that a chunk contains, so results are
    deterministic: best score first, ties in insertion order.
    """

    def __init__(
        self, chunks: Iterable[Chunk | str] = (), capabilities: Iterable[CapabilityType] = (CapabilityType.VECTOR,)
    ) -> None:
        super().__init__(capabilities)
        self._chunks: list[Chunk] = []
        self.add_chunks(chunks)

    @property
    def chunks(self) -> list[Chunk]:
        return list(self._chunks)

    def add_chunks(self, chunks: Iterable[Chunk | str]) -> None:
        """Plain strings become chunks with ids "chunk-0", "chunk-1", ... by position."""
        for item in chunks:
            chunk = item if isinstance(item, Chunk) else Chunk(id=f"chunk-{len(self._chunks)}", content=item)
            self._chunks.append(chunk)

    async def query(self, query: str, top_k: int, query_filter: Any = None) -> list[Chunk]:
        query_size = len(words(query)) or 1
        candidates = [chunk for chunk in self._chunks if _passes(chunk, query_filter)]
        scored = [(overlap(query, chunk.content) / query_size, chunk) for chunk in candidates]
        scored.sort(key=lambda pair: pair[0], reverse=True)  # stable: ties keep insertion order
        return [chunk.model_copy(update={"score": score}) for score, chunk in scored[:top_k]]


def _passes(chunk: Chunk, query_filter: Mapping[str, Any] | Callable[[Chunk], bool] | None) -> bool:
    """A mapping filter matches metadata by equality; a callable filter is a predicate on the chunk."""
    if query_filter is None:
        return True
    if callable(query_filter):
        return bool(query_filter(chunk))
    return all(chunk.metadata.get(key) == value for key, value in query_filter.items())
