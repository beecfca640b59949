"""The retrieved unit (Chunk) and the component base class."""

import inspect
import uuid
from abc import ABC, abstractmethod
from typing import Any

from pydantic import BaseModel, Field


class Chunk(BaseModel):
    """A piece of a document; `id` is its identity (hash and de-duplication key)."""

    id: str = Field(default_factory=lambda: uuid.uuid4().hex)
    content: str = ""
    metadata: dict[str, Any] = Field(default_factory=dict)
    score: float | None = None

    def __hash__(self) -> int:
        # Equal chunks have equal ids, so hashing the id alone keeps hash and == consistent.
        return hash(self.id)


class Component(ABC):
    """Something a pipeline step can run: `await component.run(**kwargs)` returns its output."""

    async def run(self, **kwargs: Any) -> Any:
        result = self._run(**kwargs)
        if inspect.isawaitable(result):
            result = await result
        return result

    @abstractmethod
    def _run(self, **kwargs: Any) -> Any:
        """Do the work; may be a coroutine function."""
