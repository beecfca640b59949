"""Step kinds. Each step keeps its name, its kind and the arguments it was made with."""

import inspect
from typing import Any

from orvo_pipeline.alias import PipelineState


class PipelineStep:
    kind = "step"

    def __init__(self, name: str, error_handler: Any = None) -> None:
        self.name = name
        self.error_handler = error_handler
        # Filled by the factory: exactly how the step was asked for.
        self.call_args: tuple[Any, ...] = ()
        self.call_kwargs: dict[str, Any] = {}

    def __or__(self, other: Any) -> Any:
        from orvo_pipeline.pipeline.pipeline import Pipeline

        return Pipeline([self]) | other

    def __repr__(self) -> str:
        return f"<{type(self).__name__} {self.name!r}>"

    async def execute(self, state: PipelineState, run: Any) -> None:
        raise NotImplementedError


class ComponentStep(PipelineStep):
    """Calls a component (its `run`) or a callable with one keyword per input-map entry."""

    kind = "step"

    def __init__(self, name, component, input_map, output_state, error_handler=None) -> None:
        super().__init__(name, error_handler)
        self.component = component
        self.input_map = input_map
        self.output_state = output_state

    async def execute(self, state, run) -> None:
        kwargs = run.lookup(self.input_map or {}, state)
        _write(state, self.output_state, await _call_with_keywords(self.component, kwargs))


class StateOperatorStep(PipelineStep):
    """Calls an operation with one dict of state values (by key, or by argument name via input_map)."""

    kind = "transform"

    def __init__(self, name, operation, input_states, input_map, output_state, error_handler=None) -> None:
        super().__init__(name, error_handler)
        self.operation = operation
        self.input_states = input_states
        self.input_map = input_map
        self.output_state = output_state

    async def execute(self, state, run) -> None:
        if self.input_states is None and self.input_map is None:
            data = dict(state)
        else:
            data = run.lookup({key: key for key in self.input_states or ()}, state)
            data.update(run.lookup(self.input_map or {}, state))
        _write(state, self.output_state, await _settle(self.operation(data)))


class SwitchStep(PipelineStep):
    """Runs the branch whose key equals `condition(state)`, else `default` (a step or a list of steps)."""

    kind = "switch"

    def __init__(self, name, condition, branches, default, error_handler=None) -> None:
        super().__init__(name, error_handler)
        self.condition = condition
        self.branches = branches
        self.default = default

    async def execute(self, state, run) -> None:
        key = await _settle(self.condition(state))
        chosen = self.branches[key] if key in self.branches else self.default
        await run.run_steps(_as_list(chosen), state)


class SubgraphStep(PipelineStep):
    """Runs a pipeline on a copy of the state with the same run context.

    `output_state_map` maps nested state keys to the keys they are copied back to;
    without it every key of the nested final state is copied back.
    """

    kind = "subgraph"

    def __init__(self, name, subgraph, output_state_map, error_handler=None) -> None:
        super().__init__(name, error_handler)
        self.subgraph = subgraph
        self.output_state_map = output_state_map

    async def execute(self, state, run) -> None:
        nested = await run.run_pipeline(self.subgraph, state)
        if self.output_state_map is None:
            state.update(nested)
        else:
            for nested_key, key in self.output_state_map.items():
                state[key] = nested[nested_key]


class MapReduceStep(PipelineStep):
    """Maps over the first list-valued entry of its input map, then reduces the results.

    A component `map_func` gets the mapped values as keywords; a plain function gets one dict.
    Calls run one after another, in list order.
    """

    kind = "map_reduce"

    def __init__(self, name, output_state, map_func, reduce_func, input_map, error_handler=None) -> None:
        super().__init__(name, error_handler)
        self.output_state = output_state
        self.map_func = map_func
        self.reduce_func = reduce_func
        self.input_map = input_map

    async def execute(self, state, run) -> None:
        values = run.lookup(self.input_map, state) if self.input_map is not None else dict(state)
        mapped = next((key for key, value in values.items() if isinstance(value, (list, tuple))), None)
        if mapped is None:
            raise TypeError(f"map_reduce step {self.name!r} has no list-valued input to map over.")
        results = []
        for item in values[mapped]:
            item_values = {**values, mapped: item}
            if _is_component(self.map_func):
                results.append(await _settle(self.map_func.run(**item_values)))
            else:
                results.append(await _settle(self.map_func(item_values)))
        reduced = results if self.reduce_func is None else await _settle(self.reduce_func(results))
        _write(state, self.output_state, reduced)


class WhileDoStep(PipelineStep):
    """Runs the body steps in order while `condition(state)` holds; tested before every pass."""

    kind = "while_do"

    def __init__(self, name, body, condition, error_handler=None) -> None:
        super().__init__(name, error_handler)
        self.body = body
        self.condition = condition

    async def execute(self, state, run) -> None:
        while await _settle(self.condition(state)):
            await run.run_steps(_as_list(self.body), state)


def _is_component(target: Any) -> bool:
    return callable(getattr(target, "run", None))


async def _call_with_keywords(target: Any, kwargs: dict[str, Any]) -> Any:
    if _is_component(target):
        return await _settle(target.run(**kwargs))
    if callable(target):
        return await _settle(target(**kwargs))
    raise TypeError(f"Cannot run {target!r}: it is neither a component nor callable.")


async def _settle(value: Any) -> Any:
    return await value if inspect.isawaitable(value) else value


def _as_list(steps: Any) -> list[Any]:
    if steps is None:
        return []
    return list(steps) if isinstance(steps, (list, tuple)) else [steps]


def _write(state: PipelineState, output_state: str | list[str] | None, result: Any) -> None:
    if output_state is None:
        return
    if isinstance(output_state, str):
        state[output_state] = result
        return
    values = tuple(result)
    if len(values) != len(output_state):
        raise ValueError(f"Expected {len(output_state)} values for {output_state!r}, got {len(values)}.")
    state.update(zip(output_state, values))
