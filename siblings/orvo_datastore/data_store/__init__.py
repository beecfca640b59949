from orvo_datastore.data_store.base import BaseDataStore, CapabilityType
from orvo_datastore.data_store.in_memory import InMemoryDataStore

__all__ = ["BaseDataStore", "CapabilityType", "InMemoryDataStore"]
