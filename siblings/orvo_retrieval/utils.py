"""Rank fusion of several chunk lists."""

from collections.abc import Sequence

from orvo_core.schema import Chunk


def weighted_reciprocal_rank(
    chunk_lists: Sequence[Sequence[Chunk]], weights: Sequence[float] | None = None, rank_constant: int = 60
) -> list[Chunk]:
    """Fuse lists by weighted reciprocal rank: a chunk scores sum(weight / (rank_constant + rank)).

    Ranks count from 1. Chunks are de-duplicated by id (the first object seen is kept) and
    returned by descending fused score; equal scores keep first-seen order.
    """
    if weights is None:
        weights = [1.0] * len(chunk_lists)
    if len(weights) != len(chunk_lists):
        raise ValueError(f"Got {len(weights)} weights for {len(chunk_lists)} chunk lists.")
    first_seen: dict[str, Chunk] = {}
    scores: dict[str, float] = {}
    for chunks, weight in zip(chunk_lists, weights):
        for rank, chunk in enumerate(chunks, start=1):
            first_seen.setdefault(chunk.id, chunk)
            scores[chunk.id] = scores.get(chunk.id, 0.0) + weight / (rank_constant + rank)
    ordered = sorted(first_seen, key=lambda chunk_id: scores[chunk_id], reverse=True)
    return [first_seen[chunk_id] for chunk_id in ordered]
