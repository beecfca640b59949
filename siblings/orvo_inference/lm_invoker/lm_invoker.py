"""Language-model invokers: send prompt messages, get an answer back."""

from abc import ABC, abstractmethod
from dataclasses import dataclass
from typing import Any

Message = tuple[str, str]


@dataclass
class LMOutput:
    response: str = ""
    structured_output: Any = None


class BaseLMInvoker(ABC):
    async def invoke(self, messages: list[Message]) -> LMOutput:
        output = await self._invoke(messages)
        return output if isinstance(output, LMOutput) else LMOutput(response=str(output))

    @abstractmethod
    async def _invoke(self, messages: list[Message]) -> LMOutput | str:
        """Answer the messages (role, text), the last being the user's."""


class EchoLMInvoker(BaseLMInvoker):
    """A deterministic stand-in for a model.

    It answers with the rest of the user message's "Context:" line (the first context line),
    or with the first non-blank line of the user message when there is no such line.
    `structured_output` is returned as given; every prompt received is kept in `calls`.
    """

    def __init__(self, structured_output: Any = None) -> None:
        self.structured_output = structured_output
        self.calls: list[list[Message]] = []

    async def _invoke(self, messages: list[Message]) -> LMOutput:
        self.calls.append(messages)
        user_text = messages[-1][1] if messages else ""
        lines = [line.strip() for line in user_text.splitlines() if line.strip()]
        answer = next(
            (line.removeprefix("Context:").strip() for line in lines if line.startswith("Context:")),
            lines[0] if lines else "",
        )
        return LMOutput(response=answer, structured_output=self.structured_output)
