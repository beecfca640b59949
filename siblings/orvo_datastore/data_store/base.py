"""Datastore base class and the search capabilities a store can register."""

from collections.abc import Iterable
from enum import StrEnum
from typing import Any

from orvo_core.schema import Chunk


class CapabilityType(StrEnum):
    VECTOR = "vector"
    FULLTEXT = "fulltext"
    GRAPH = "graph"


class BaseDataStore:
    """A store of chunks; `registered_capabilities` says which searches it answers."""

    def __init__(self, capabilities: Iterable[CapabilityType] = ()) -> None:
        self._capabilities = list(capabilities)

    @property
    def registered_capabilities(self) -> list[CapabilityType]:
        return list(self._capabilities)

    def register_capability(self, capability: CapabilityType) -> None:
        if capability not in self._capabilities:
            self._capabilities.append(capability)

    async def query(self, query: str, top_k: int, query_filter: Any = None) -> list[Chunk]:
        """The `top_k` chunks nearest to `query`, best first, each carrying its score."""
        raise NotImplementedError(f"{type(self).__name__} does not answer similarity queries.")
