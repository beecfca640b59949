from orvo_retrieval.reranker.reranker import BaseReranker, OverlapReranker

__all__ = ["BaseReranker", "OverlapReranker"]
