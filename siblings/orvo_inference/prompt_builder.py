"""Prompt templates filled from keyword values."""

from typing import Any

from orvo_core.schema import Chunk

Message = tuple[str, str]


class PromptBuilder:
    """Fills `{name}` placeholders of a system and a user template.

    `{context}` takes the `context` value, or the `chunks` value when no context is given;
    a chunk list becomes the chunks' contents, one per line. Placeholders without a value
    become empty text.
    """

    def __init__(self, system_template: str = "", user_template: str = "{query}") -> None:
        self.system_template = system_template
        self.user_template = user_template

    def format(self, **values: Any) -> list[Message]:
        if values.get("context") is None and "chunks" in values:
            values["context"] = values["chunks"]
        filler = _Blanks({name: _as_text(value) for name, value in values.items()})
        messages = []
        if self.system_template:
            messages.append(("system", self.system_template.format_map(filler)))
        messages.append(("user", self.user_template.format_map(filler)))
        return messages


class _Blanks(dict):
    def __missing__(self, key: str) -> str:
        return ""


def _as_text(value: Any) -> str:
    if value is None:
        return ""
    if isinstance(value, Chunk):
        return value.content
    if isinstance(value, (list, tuple)) and all(isinstance(item, Chunk) for item in value):
        return "\n".join(chunk.content for chunk in value)
    return str(value)
