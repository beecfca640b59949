"""The package facades: what each publishes, and which modules a plain import loads, in which order."""

import json
import subprocess
import sys
import textwrap

import pytest

import orvo_rag
import orvo_rag.blocks
import orvo_rag.blocks.routing
from orvo_rag.blocks.routing import _types, multi_query_routing_pipeline

PACKAGE_LOAD_ORDER = [
    "orvo_rag",
    "orvo_rag.blocks",
    "orvo_rag.blocks.routing",
    "orvo_rag.blocks.routing._types",
    "orvo_rag.blocks.routing.multi_query_routing_pipeline",
    "orvo_rag.constants",
    "orvo_rag.error_handler",
    "orvo_rag.exceptions",
    "orvo_rag.core",
    "orvo_rag.core.composite_strategy",
    "orvo_rag.core.strategy",
    "orvo_rag.core.state",
    "orvo_rag.core.uses",
    "orvo_rag.query",
]
PACKAGE_ALL = [
    "BaseRAGError", "CompositeStrategy", "MultiQueryRoutingPipeline", "MultiQueryRoutingState",
    "OnEmptyDecompositionPolicy", "RAGNotImplementedError", "RAGRuntimeError", "RAGTypeError", "RAGValueError",
    "StateKeys", "Strategy", "StrategyMeta", "StrategyState", "SubQueryRoute", "SyncCallInEventLoopError", "query",
    "uses",
]  # fmt: skip
ROUTING_ALL = ["MultiQueryRoutingPipeline", "MultiQueryRoutingState", "OnEmptyDecompositionPolicy", "SubQueryRoute"]

# Logs, in a fresh interpreter, the first lookup of every orvo_rag module that ends up loaded: the host
# asks the meta path for a name right before it runs that module's body, so this is the body start order.
RECORD_LOAD_ORDER = """
import json, sys

class Recorder:
    seen = []

    @classmethod
    def find_spec(cls, name, path=None, target=None):
        if name.split(".")[0] == "orvo_rag" and name not in cls.seen:
            cls.seen.append(name)
        return None

sys.meta_path.insert(0, Recorder)
{statement}
print(json.dumps([name for name in Recorder.seen if name in sys.modules]))
"""


def fresh(code):
    """Runs `code` in a new interpreter and returns what it printed, parsed as JSON."""
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_plain_import_loads_exactly_the_routing_core_and_entry_modules_in_order():
    assert fresh(RECORD_LOAD_ORDER.format(statement="import orvo_rag")) == PACKAGE_LOAD_ORDER


def test_plain_import_leaves_strategies_and_retrieval_blocks_unloaded():
    loaded = fresh("""
        import json, sys
        import orvo_rag
        print(json.dumps(sorted(name for name in sys.modules if name.split(".")[0] == "orvo_rag")))
    """)
    assert loaded == sorted(PACKAGE_LOAD_ORDER)


def test_importing_one_preset_loads_all_presets_and_the_retrieval_blocks():
    order = fresh(RECORD_LOAD_ORDER.format(statement="import orvo_rag.strategies.naive_rag"))
    assert order == PACKAGE_LOAD_ORDER + [
        "orvo_rag.strategies",
        "orvo_rag.strategies.crag",
        "orvo_rag.strategies.map_reduce_rag",
        "orvo_rag.blocks.retrieval",
        "orvo_rag.blocks.retrieval.agentic_retrieval_pipeline",
        "orvo_rag.blocks.retrieval._types",
        "orvo_rag.blocks.retrieval.query_expansion",
        "orvo_rag.blocks.retrieval.steps",
        "orvo_rag.blocks.retrieval.utils",
        "orvo_rag.strategies.naive_rag",
        "orvo_rag.strategies.routed_strategy",
    ]
    import orvo_rag.strategies

    assert orvo_rag.strategies.__all__ == ["CRAG", "MapReduceRAG", "NaiveRAG", "RoutedStrategy"]
    assert orvo_rag.strategies.__doc__ == "RAG strategy implementations."
    for name in orvo_rag.strategies.__all__:
        module = sys.modules[getattr(orvo_rag.strategies, name).__module__]
        assert getattr(orvo_rag.strategies, name) is getattr(module, name)


def test_all_lists_and_star_imports():
    assert orvo_rag.__all__ == PACKAGE_ALL and len(PACKAGE_ALL) == 17 and PACKAGE_ALL == sorted(PACKAGE_ALL)
    assert orvo_rag.blocks.__all__ == ROUTING_ALL and orvo_rag.blocks.routing.__all__ == ROUTING_ALL
    for facade, names in [("orvo_rag", PACKAGE_ALL), ("orvo_rag.blocks", ROUTING_ALL), ("orvo_rag.blocks.routing", ROUTING_ALL)]:
        namespace = {}
        exec(f"from {facade} import *", namespace)
        assert sorted(set(namespace) - {"__builtins__"}) == sorted(names), facade


def test_facades_bind_only_their_imports():
    # Past the loader's standard attributes: the imported names, `__all__`, and the submodules that the
    # loader bound on their parent (a submodule whose name a facade imports is replaced by that name).
    attributes = fresh("""
        import json
        import orvo_rag
        standard = {"__name__", "__doc__", "__package__", "__loader__", "__spec__", "__file__", "__cached__",
                    "__builtins__", "__path__", "__all__"}
        facades = [orvo_rag, orvo_rag.blocks, orvo_rag.blocks.routing]
        print(json.dumps([sorted(set(vars(facade)) - standard) for facade in facades]))
    """)
    assert attributes == [
        sorted(PACKAGE_ALL + ["blocks", "constants", "core", "error_handler", "exceptions"]),
        sorted(ROUTING_ALL + ["routing"]),
        sorted(ROUTING_ALL + ["_types", "multi_query_routing_pipeline"]),
    ]


def test_published_names_are_the_defining_modules_objects():
    for name in ROUTING_ALL:
        defining = _types if name in ("MultiQueryRoutingState", "SubQueryRoute") else multi_query_routing_pipeline
        assert getattr(orvo_rag, name) is getattr(orvo_rag.blocks, name) is getattr(defining, name)
        assert getattr(orvo_rag.blocks.routing, name) is getattr(defining, name)
    for name in PACKAGE_ALL:
        value = getattr(orvo_rag, name)
        home = sys.modules[value.__module__] if hasattr(value, "__module__") and value.__module__ else None
        if home is not None and home.__name__.startswith("orvo_rag"):
            assert getattr(home, name) is value, name


def test_query_and_uses_are_the_functions_not_the_modules():
    import types

    assert callable(orvo_rag.query) and not isinstance(orvo_rag.query, types.ModuleType)
    assert orvo_rag.query is sys.modules["orvo_rag.query"].query
    assert isinstance(sys.modules["orvo_rag.query"], types.ModuleType)
    assert orvo_rag.core.uses is sys.modules["orvo_rag.core.uses"].uses
    assert isinstance(orvo_rag.core.state, types.ModuleType)


def test_facade_documentation():
    assert orvo_rag.__doc__.startswith("ORVO RAG: Retrieval-Augmented Generation for Gen AI.\n")
    assert "library of RAG pipeline builders and presets" in orvo_rag.__doc__
    assert orvo_rag.__doc__.endswith("References:\n    NONE\n")
    assert orvo_rag.blocks.__doc__.startswith("ORVO RAG Blocks.\n")
    assert "Modular building blocks for constructing RAG pipelines" in orvo_rag.blocks.__doc__
    assert orvo_rag.blocks.routing.__doc__ == "Multi-query routing blocks for ORVO RAG."


@pytest.mark.parametrize(
    "statement",
    [
        "from orvo_rag.blocks import PASSTHROUGH",
        "from orvo_rag.blocks.routing import ERROR",
        "from orvo_rag import logger",
        "from orvo_rag import NaiveRAG",
    ],
)
def test_names_kept_out_of_the_facades(statement):
    with pytest.raises(ImportError):
        exec(statement, {})


def test_missing_langgraph_fails_the_plain_import_and_leaves_no_package():
    result = fresh("""
        import json, sys

        class NoLanggraph:
            # What the host raises for a package that is not installed.
            @staticmethod
            def find_spec(name, path=None, target=None):
                if name.split(".")[0] == "langgraph":
                    raise ModuleNotFoundError(f"No module named {name!r}", name=name)
                return None

        sys.meta_path.insert(0, NoLanggraph)
        try:
            import orvo_rag
        except ModuleNotFoundError as error:
            failure = [type(error).__name__, error.name]
        sys.meta_path.remove(NoLanggraph)
        left = "orvo_rag" in sys.modules
        import orvo_rag  # a later import runs the package body again from its start
        print(json.dumps([failure, left, len(orvo_rag.__all__)]))
    """)
    assert result == [["ModuleNotFoundError", "langgraph"], False, 17]
