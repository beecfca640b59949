"""Pipeline: an ordered list of steps run over one dict state."""

import inspect
from collections.abc import Mapping
from dataclasses import dataclass
from typing import Any

from langgraph.runtime import Runtime
from pydantic import BaseModel

from orvo_pipeline.alias import PipelineState
from orvo_pipeline.steps.step_error_handler import RaiseStepErrorHandler
from orvo_pipeline.utils.error_handling import ErrorContext

_DEFAULT_ERROR_HANDLER = RaiseStepErrorHandler()


class StepFailure(Exception):
    """Carries what a step's error handler raised up to `invoke`.

    Steps that run other steps (switch, while_do, subgraph) let it pass untouched, so an
    error is handled once, by the step that raised it, and never wrapped again on the way out.
    """

    def __init__(self, error: Exception) -> None:
        super().__init__(error)
        self.error = error


class Pipeline:
    """Steps run in order over a dict state; `a | b` composes left to right into a new pipeline."""

    def __init__(self, steps: list[Any] | None = None, state_type: type | None = None, name: str | None = None) -> None:
        self.steps = list(steps) if steps is not None else []
        self.state_type = state_type
        self.name = name

    def __or__(self, other: Any) -> "Pipeline":
        if not isinstance(other, Pipeline):
            return Pipeline([*self.steps, other], state_type=self.state_type)
        state_type = self.state_type if self.state_type is not None else other.state_type
        return Pipeline([*self.steps, *other.steps], state_type=state_type)

    def __repr__(self) -> str:
        return f"Pipeline(steps={[getattr(step, 'name', step) for step in self.steps]!r})"

    async def invoke(self, initial_state: Any = None, context: dict[str, Any] | None = None) -> PipelineState:
        """Run every step and return the final state dict.

        Input-map names that the state lacks are read from `context`; step error handlers
        receive a langgraph Runtime whose `context` is that dict.
        """
        run = PipelineRun(context)
        state = self.make_state(initial_state)
        try:
            await run.run_steps(self.steps, state)
        except StepFailure as failure:
            error = failure.error
        else:
            return state
        # Raised outside the except block so the error keeps the cause and context it was raised with.
        raise error

    def make_state(self, initial_state: Any) -> PipelineState:
        """A fresh dict state; a pydantic `state_type` fills defaults and checks required fields."""
        if initial_state is None:
            state = {}
        elif isinstance(initial_state, BaseModel):
            state = _fields_of(initial_state)
        elif isinstance(initial_state, Mapping):
            state = dict(initial_state)
        else:
            raise TypeError(f"Pipeline state must be a mapping or a pydantic model, not {type(initial_state).__name__}.")
        if isinstance(self.state_type, type) and issubclass(self.state_type, BaseModel):
            # Keys the model does not declare stay: steps may use them as scratch space.
            state.update(_fields_of(self.state_type.model_validate(state)))
        return state

    def as_tool(self, name: str = "", description: str = "") -> "PipelineTool":
        return PipelineTool(name=name or self.name or "pipeline", description=description, pipeline=self)


@dataclass
class PipelineTool:
    """A pipeline packaged as a tool: `await tool(**state)` runs it and returns the final state."""

    name: str
    description: str
    pipeline: Pipeline

    async def __call__(self, **state: Any) -> PipelineState:
        return await self.pipeline.invoke(state)


class PipelineRun:
    """One invocation: the run context, the Runtime for error handlers, and step execution."""

    def __init__(self, context: dict[str, Any] | None) -> None:
        self.context = context if context is not None else {}
        self.runtime = Runtime(context=self.context)

    def lookup(self, input_map: Mapping[str, str], state: PipelineState) -> dict[str, Any]:
        """Argument name -> value of the state key it maps to, else of the run-context name.

        Names found in neither are left out, so the callee's own defaults apply.
        """
        values = {}
        for argument, key in input_map.items():
            if key in state:
                values[argument] = state[key]
            elif key in self.context:
                values[argument] = self.context[key]
        return values

    async def run_steps(self, steps: list[Any], state: PipelineState) -> None:
        for step in steps:
            await self.run_step(step, state)

    async def run_step(self, step: Any, state: PipelineState) -> None:
        try:
            await step.execute(state, self)
        except StepFailure:
            raise
        except Exception as error:
            handler = step.error_handler if step.error_handler is not None else _DEFAULT_ERROR_HANDLER
            context = ErrorContext(step_name=step.name, step_kind=step.kind, error=error, state=state)
            try:
                updates = handler._handle(error, state, self.runtime, context)
                if inspect.isawaitable(updates):
                    updates = await updates
            except Exception as raised:
                raise StepFailure(raised) from None
            if updates:
                state.update(updates)

    async def run_pipeline(self, pipeline: Pipeline, state: PipelineState) -> PipelineState:
        """Run a nested pipeline on a copy of `state`, with this run's context."""
        nested = pipeline.make_state(state)
        await self.run_steps(pipeline.steps, nested)
        return nested


def _fields_of(model: BaseModel) -> dict[str, Any]:
    # Shallow on purpose: nested models and chunks stay objects (model_dump would turn them into dicts).
    return {name: getattr(model, name) for name in type(model).model_fields}
