"""Core types shared by the orvo packages: errors, chunks, components, logging, sync helpers."""
