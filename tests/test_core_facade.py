"""The `orvo_rag.core` facade."""

import sys

import orvo_rag.core


def test_facade_names():
    assert orvo_rag.core.__all__ == ["CompositeStrategy", "Strategy", "StrategyMeta", "StrategyState", "uses"]
    namespace = {}
    exec("from orvo_rag.core import *", namespace)
    assert sorted(k for k in namespace if k != "__builtins__") == sorted(orvo_rag.core.__all__)
    assert orvo_rag.core.Strategy is sys.modules["orvo_rag.core.strategy"].Strategy
    assert orvo_rag.core.__doc__.startswith("Core module for orvo-rag.")
    assert orvo_rag.core.__doc__.rstrip().endswith("References:\n    NONE")


def test_uses_is_the_function_and_submodules_stay_modules():
    import types

    assert callable(orvo_rag.core.uses) and not isinstance(orvo_rag.core.uses, types.ModuleType)
    assert isinstance(sys.modules["orvo_rag.core.uses"], types.ModuleType)
    assert isinstance(orvo_rag.core.state, types.ModuleType)
    assert isinstance(orvo_rag.core.strategy, types.ModuleType)
