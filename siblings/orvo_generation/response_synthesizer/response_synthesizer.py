"""Response synthesizer: answers a query from chunks through a language model."""

from typing import Any

from orvo_core.schema import Chunk, Component
from orvo_inference.request_processor import LMRequestProcessor


class ResponseSynthesizer(Component):
    """`await synthesize(query=, chunks=)` returns the model's text answer.

    As a step component it takes `query` and `chunks`.
    """

    def __init__(self, lm_request_processor: LMRequestProcessor) -> None:
        self.lm_request_processor = lm_request_processor

    @classmethod
    def stuff(cls, lm_request_processor: LMRequestProcessor) -> "ResponseSynthesizer":
        """All chunks go into one prompt, as its `{context}`."""
        return cls(lm_request_processor)

    async def synthesize(self, query: str, chunks: list[Chunk] | None = None, **values: Any) -> str:
        output = await self.lm_request_processor.process(query=query, context=list(chunks or ()), **values)
        return output.response

    async def _run(self, query: str, chunks: list[Chunk] | None = None, **values: Any) -> str:
        return await self.synthesize(query=query, chunks=chunks, **values)
