from orvo_pipeline.steps.factories import map_reduce, step, subgraph, switch, transform, while_do
from orvo_pipeline.steps.pipeline_step import (
    ComponentStep,
    MapReduceStep,
    PipelineStep,
    StateOperatorStep,
    SubgraphStep,
    SwitchStep,
    WhileDoStep,
)

__all__ = [
    "ComponentStep",
    "MapReduceStep",
    "PipelineStep",
    "StateOperatorStep",
    "SubgraphStep",
    "SwitchStep",
    "WhileDoStep",
    "map_reduce",
    "step",
    "subgraph",
    "switch",
    "transform",
    "while_do",
]
