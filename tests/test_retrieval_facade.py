"""The retrieval blocks facade: what it publishes and what importing it loads."""

import json
import subprocess
import sys
import textwrap

import pytest

import orvo_rag.blocks.retrieval as retrieval
from orvo_rag.blocks.retrieval import agentic_retrieval_pipeline, query_expansion, steps

MODULES = ["agentic_retrieval_pipeline", "_types", "query_expansion", "steps", "utils"]


def test_all_names_the_three_blocks_each_the_object_of_its_own_module():
    assert retrieval.__all__ == ["AgenticRetrievalPipeline", "QueryExpansionPipeline", "fuse"]
    assert retrieval.AgenticRetrievalPipeline is agentic_retrieval_pipeline.AgenticRetrievalPipeline
    assert retrieval.QueryExpansionPipeline is query_expansion.QueryExpansionPipeline
    assert retrieval.fuse is steps.fuse
    # Submodules are bound on the package as they are imported, by whichever test imports them first: here
    # only the names the body defines are counted, and the five it imports itself must be bound.
    public = {name: value for name, value in vars(retrieval).items() if not name.startswith("__")}
    submodules = {name for name, value in public.items() if value is sys.modules.get(f"{retrieval.__name__}.{name}")}
    assert public.keys() - submodules == {"AgenticRetrievalPipeline", "QueryExpansionPipeline", "fuse"}
    assert submodules >= set(MODULES)


def test_documentation_and_package_attributes():
    assert retrieval.__doc__.startswith("Retrieval blocks for ORVO RAG.\n")
    assert "convenience functions and utilities for retrieval pipeline steps" in retrieval.__doc__.lower()
    assert retrieval.__package__ == "orvo_rag.blocks.retrieval"
    assert retrieval.__path__[0].endswith("orvo_rag/blocks/retrieval")


@pytest.mark.parametrize(
    "name",
    ["resolve_fusion_fn", "FUSION_REGISTRY", "concat_fusion", "rrf_fusion", "OnInsufficientPolicy",
     "AgenticRetrievalState", "SelectionResult"],
)
def test_helpers_and_models_are_reached_only_through_their_own_modules(name):
    with pytest.raises(ImportError, match=f"cannot import name '{name}'"):
        exec(f"from orvo_rag.blocks.retrieval import {name}", {})


def test_a_fresh_import_loads_the_five_modules_in_order_after_the_package():
    code = """
        import json, sys

        class Recorder:
            seen = []

            @classmethod
            def find_spec(cls, name, path=None, target=None):
                if name.startswith("orvo_rag.blocks.retrieval") and name not in cls.seen:
                    cls.seen.append(name)
                return None

        import orvo_rag
        before = sorted(name for name in sys.modules if name.startswith("orvo_rag.blocks.retrieval"))
        sys.meta_path.insert(0, Recorder)
        from orvo_rag.blocks.retrieval import *
        print(json.dumps({"before": before, "order": Recorder.seen,
                          "star": sorted(name for name in ("AgenticRetrievalPipeline", "QueryExpansionPipeline", "fuse")
                                         if name in globals())}))
    """
    done = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    seen = json.loads(done.stdout)
    assert seen["before"] == []
    assert seen["order"] == ["orvo_rag.blocks.retrieval"] + [f"orvo_rag.blocks.retrieval.{m}" for m in MODULES]
    assert seen["star"] == ["AgenticRetrievalPipeline", "QueryExpansionPipeline", "fuse"]
