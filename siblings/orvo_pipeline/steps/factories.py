"""Step factories. Every step records the positional and keyword arguments it was made with."""

import functools
from collections.abc import Callable
from typing import Any

from orvo_pipeline.steps.pipeline_step import (
    ComponentStep,
    MapReduceStep,
    PipelineStep,
    StateOperatorStep,
    SubgraphStep,
    SwitchStep,
    WhileDoStep,
)


def _records_call(factory: Callable[..., PipelineStep]) -> Callable[..., PipelineStep]:
    @functools.wraps(factory)
    def make(*args: Any, **kwargs: Any) -> PipelineStep:
        made = factory(*args, **kwargs)
        made.call_args = args
        made.call_kwargs = dict(kwargs)
        return made

    return make


def _default_name(kind: str, target: Any) -> str:
    return f"{kind}_{getattr(target, '__name__', type(target).__name__)}"


@_records_call
def step(component=None, input_map=None, output_state=None, name=None, error_handler=None) -> ComponentStep:
    return ComponentStep(name or _default_name("step", component), component, input_map, output_state, error_handler)


@_records_call
def transform(
    operation, input_states=None, output_state=None, name=None, error_handler=None, input_map=None
) -> StateOperatorStep:
    return StateOperatorStep(
        name or _default_name("transform", operation), operation, input_states, input_map, output_state, error_handler
    )


@_records_call
def switch(condition, branches, default=None, name=None, error_handler=None) -> SwitchStep:
    return SwitchStep(name or _default_name("switch", condition), condition, branches, default, error_handler)


@_records_call
def subgraph(subgraph, output_state_map=None, name=None, error_handler=None) -> SubgraphStep:
    return SubgraphStep(name or "subgraph", subgraph, output_state_map, error_handler)


@_records_call
def map_reduce(output_state, map_func, reduce_func=None, input_map=None, name=None, error_handler=None) -> MapReduceStep:
    return MapReduceStep(
        name or _default_name("map_reduce", map_func), output_state, map_func, reduce_func, input_map, error_handler
    )


@_records_call
def while_do(body, condition, name=None, error_handler=None) -> WhileDoStep:
    return WhileDoStep(name or _default_name("while_do", condition), body, condition, error_handler)
