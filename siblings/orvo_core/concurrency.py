"""Running coroutine functions from synchronous code."""

import asyncio
import functools
from collections.abc import Callable, Coroutine
from typing import Any


def syncify[T](fn: Callable[..., Coroutine[Any, Any, T]]) -> Callable[..., T]:
    """Wrap a coroutine function so that calling it runs the coroutine to completion."""

    @functools.wraps(fn)
    def run_to_completion(*args: Any, **kwargs: Any) -> T:
        return asyncio.run(fn(*args, **kwargs))

    return run_to_completion
