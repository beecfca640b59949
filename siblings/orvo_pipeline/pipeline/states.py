"""The state model shared by RAG pipelines."""

from typing import Any

from pydantic import BaseModel, ConfigDict, Field


class RAGStateModel(BaseModel):
    """Fields most RAG pipelines read or write; every field has a default."""

    model_config = ConfigDict(arbitrary_types_allowed=True)

    user_query: str = ""
    queries: list[str] = Field(default_factory=list)
    retrieval_params: dict[str, Any] = Field(default_factory=dict)
    chunks: list[Any] = Field(default_factory=list)
    history: list[Any] = Field(default_factory=list)
    context: str = ""
    response_synthesis_bundle: dict[str, Any] = Field(default_factory=dict)
    response: Any = ""
    references: list[Any] = Field(default_factory=list)
    event_emitter: Any = None
