"""Query transformers: turn one query into a list of queries."""

import inspect
from abc import abstractmethod

from orvo_core.schema import Component


class BaseQueryTransformer(Component):
    """`await transform(query)` returns a list of query strings; as a step component it takes `query`."""

    async def transform(self, query: str) -> list[str]:
        queries = self._transform(query)
        return await queries if inspect.isawaitable(queries) else queries

    async def _run(self, query: str) -> list[str]:
        return await self.transform(query)

    @abstractmethod
    def _transform(self, query: str) -> list[str]:
        """The transformed queries; may be a coroutine function."""


class SplitQueryTransformer(BaseQueryTransformer):
    """Splits a query at `separator` into its non-blank, stripped parts; no parts gives [query]."""

    def __init__(self, separator: str = " and ") -> None:
        self.separator = separator

    def _transform(self, query: str) -> list[str]:
        return [part.strip() for part in query.split(self.separator) if part.strip()] or [query]
