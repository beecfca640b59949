"""What an error handler is told about a failed step."""

from dataclasses import dataclass
from typing import Any


@dataclass
class ErrorContext:
    step_name: str
    step_kind: str
    error: BaseException
    state: dict[str, Any]
