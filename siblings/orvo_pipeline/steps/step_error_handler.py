"""Step error handlers: what a pipeline does when a step raises."""

from typing import Any

from langgraph.runtime import Runtime
from orvo_core.exceptions import DebugInfo

from orvo_pipeline.alias import PipelineState
from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.utils.error_handling import ErrorContext


class RaiseStepErrorHandler:
    """Default handling: stop the run with a PipelineRuntimeError caused by the step's error.

    Subclasses override `_handle`; returning a dict instead of raising merges it into the
    state and lets the run go on after the failed step.
    """

    def _handle(
        self, error: BaseException, state: PipelineState, runtime: Runtime, context: ErrorContext
    ) -> dict[str, Any] | None:
        raise PipelineRuntimeError(
            f"Step {context.step_name!r} failed with {type(error).__name__}: {error}",
            debug_info=DebugInfo(
                class_name=PipelineRuntimeError.__name__,
                error_type=type(error).__name__,
                original_message=str(error),
            ),
        ) from error
