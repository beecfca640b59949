"""Routers: components that name the route a query should take."""

import inspect
from abc import abstractmethod
from collections.abc import Iterable, Mapping

from orvo_core.schema import Component
from orvo_core.text import words


class BaseRouter(Component):
    """`await route(query)` (or, as a step component, `await run(source=query)`) names a route."""

    async def route(self, query: str) -> str:
        selected = self._select_route(query)
        if inspect.isawaitable(selected):
            selected = await selected
        return selected

    async def _run(self, source: str) -> str:
        return await self.route(source)

    @abstractmethod
    def _select_route(self, query: str) -> str:
        """Pick the route name; may be a coroutine function."""


class KeywordRouter(BaseRouter):
    """Picks the first route one of whose keywords is a word of the query, else `default_route`."""

    def __init__(self, routes: Mapping[str, Iterable[str]], default_route: str | None = None) -> None:
        self.routes = {name: {keyword.lower() for keyword in keywords} for name, keywords in routes.items()}
        self.default_route = default_route

    def _select_route(self, query: str) -> str | None:
        query_words = words(query)
        for name, keywords in self.routes.items():
            if keywords & query_words:
                return name
        return self.default_route
