"""Shared fixtures: a small corpus in the in-memory datastore and the echo language model."""

import pytest

from orvo_core.schema import Chunk
from orvo_datastore.data_store.in_memory import InMemoryDataStore
from orvo_inference.lm_invoker import EchoLMInvoker

CORPUS = [
    Chunk(id="paris", content="Paris is the capital of France.", metadata={"lang": "en"}),
    Chunk(id="berlin", content="Berlin is the capital of Germany.", metadata={"lang": "de"}),
    Chunk(id="cats", content="Cats sleep most of the day.", metadata={"lang": "en"}),
]


@pytest.fixture
def store():
    return InMemoryDataStore(CORPUS)


@pytest.fixture
def lm():
    return EchoLMInvoker()
