"""Request processor: build the prompt, call the model."""

from typing import Any

from orvo_inference.lm_invoker.lm_invoker import BaseLMInvoker, LMOutput
from orvo_inference.prompt_builder import PromptBuilder


class LMRequestProcessor:
    def __init__(self, prompt_builder: PromptBuilder, lm_invoker: BaseLMInvoker) -> None:
        self.prompt_builder = prompt_builder
        self.lm_invoker = lm_invoker

    async def process(self, **values: Any) -> LMOutput:
        """`response` holds the text answer; `structured_output` is None unless the model gave one."""
        return await self.lm_invoker.invoke(self.prompt_builder.format(**values))
