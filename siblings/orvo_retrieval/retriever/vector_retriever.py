"""Retriever over a datastore's similarity search."""

from typing import Any

from orvo_core.schema import Chunk
from orvo_datastore.data_store.base import BaseDataStore

from orvo_retrieval.retriever.retriever import BaseRetriever


class VectorRetriever(BaseRetriever):
    def __init__(self, data_store: BaseDataStore) -> None:
        self.data_store = data_store

    async def _retrieve(self, query: str, top_k: int, query_filter: Any) -> list[Chunk]:
        return await self.data_store.query(query, top_k=top_k, query_filter=query_filter)
