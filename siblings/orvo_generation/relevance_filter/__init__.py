from orvo_generation.relevance_filter.relevance_filter import BaseRelevanceFilter, OverlapRelevanceFilter

__all__ = ["BaseRelevanceFilter", "OverlapRelevanceFilter"]
