"""Datastores: where chunks live and which searches they support."""
