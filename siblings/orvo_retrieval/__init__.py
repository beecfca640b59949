"""Retrieval components: retrievers, rerankers, query transformers and rank fusion."""
