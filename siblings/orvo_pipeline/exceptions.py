"""Errors raised by the pipeline runner."""

from orvo_core.exceptions import BaseError


class PipelineRuntimeError(BaseError, RuntimeError):
    """A step failed; the step's exception is the cause."""

    code = "ORVO-PIPELINE-RUNTIME"
    default_message = "A pipeline step failed. Check the step's inputs and components, then try again."
