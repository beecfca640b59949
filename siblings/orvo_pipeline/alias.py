"""Type aliases used in pipeline signatures."""

from typing import Any

PipelineState = dict[str, Any]
