from orvo_pipeline.router.router import BaseRouter, KeywordRouter

__all__ = ["BaseRouter", "KeywordRouter"]
