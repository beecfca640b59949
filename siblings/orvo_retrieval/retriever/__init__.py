from orvo_retrieval.retriever.retriever import BaseRetriever
from orvo_retrieval.retriever.vector_retriever import VectorRetriever

__all__ = ["BaseRetriever", "VectorRetriever"]
