from orvo_retrieval.query_transformer.query_transformer import BaseQueryTransformer, SplitQueryTransformer

__all__ = ["BaseQueryTransformer", "SplitQueryTransformer"]
