from orvo_pipeline.pipeline.pipeline import Pipeline, PipelineTool

__all__ = ["Pipeline", "PipelineTool"]
