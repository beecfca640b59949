"""Pipelines of steps over a dict state: composition, step factories, routers, error handlers."""
