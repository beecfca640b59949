"""Coded error base class and the debug record attached to wrapped errors."""

from typing import Any, ClassVar

from pydantic import BaseModel


class DebugInfo(BaseModel):
    """Detail kept when an error replaces a lower-level exception."""

    class_name: str = ""
    error_type: str = ""
    original_message: str = ""


class BaseError(Exception):
    """Base of every coded error.

    A subclass sets `code` and `default_message`. Classes declared with the class
    keyword `abstract=True` only group other errors and cannot be raised themselves.
    The class is meant to be combined with a built-in exception as a later base,
    e.g. `class BadValue(BaseError, ValueError)`.
    """

    code: ClassVar[str | None] = None
    default_message: ClassVar[str | None] = None
    _abstract: ClassVar[bool] = True

    def __init_subclass__(cls, abstract: bool = False, **kwargs: Any) -> None:
        super().__init_subclass__(**kwargs)
        cls._abstract = abstract

    def __init__(self, message: str | None = None, *, debug_info: DebugInfo | None = None) -> None:
        if type(self)._abstract:
            raise TypeError(f"{type(self).__name__} is abstract; raise one of its concrete subclasses.")
        self.message = self.default_message if message is None else message
        self.debug_info = debug_info
        # The built-in base (ValueError, RuntimeError, ...) keeps the message as its only argument,
        # so str(error) and error.args read as they would for the plain built-in.
        super().__init__(*(() if self.message is None else (self.message,)))
