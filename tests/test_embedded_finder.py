"""The finder over the module table, and embedded modules winning over files of the same name beside them."""

import importlib.machinery
import json
import os
import shutil
import subprocess
import sys
import textwrap

import pytest

import orvo_rag
from test_module_table import MODULES as TABLE  # the table is written once, beside the loader's own tests


def test_table_has_25_sorted_entries_with_six_packages():
    names = [name for name, _, _ in TABLE]
    assert len(TABLE) == 25 and names == sorted(names) and len(set(names)) == 25
    assert sum(is_package for _, is_package, _ in TABLE) == 6


@pytest.mark.parametrize("name, is_package, source", TABLE, ids=[entry[0] for entry in TABLE])
def test_finder_serves_every_table_entry(name, is_package, source):
    importer = orvo_rag.__loader__
    spec = importer.find_spec(name)
    assert spec.name == name and spec.loader is importer
    assert spec.origin.endswith(f"/orvo_rag/{source}.py") and spec.has_location
    assert os.path.dirname(orvo_rag.__path__[0]) + f"/orvo_rag/{source}.py" == spec.origin
    if is_package:
        assert spec.submodule_search_locations == [os.path.dirname(spec.origin)]
    else:
        assert spec.submodule_search_locations is None


@pytest.mark.parametrize(
    "name",
    ["orvo_rag.missing", "orvo_rag.core.missing", "orvo_rag.blocks.routing.pipeline", "orvo_ragx", "orvo_rag_",
     "orvo", "ORVO_RAG", "orvo_rag.", "orvo_rag.Query", "orvo_rag.blocks.", "orvo_rag..core", "", "os", "json"],
)  # fmt: skip
def test_finder_leaves_other_names_alone(name):
    assert orvo_rag.__loader__.find_spec(name) is None
    assert orvo_rag.__loader__.find_spec(name, None, None) is None


def fresh(code, cwd=None):
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120, cwd=cwd
    )
    assert done.returncode == 0, done.stderr
    return json.loads(done.stdout)


def test_finder_sits_ahead_of_the_path_finder():
    placed = fresh("""
        import json, sys
        import orvo_rag
        print(json.dumps([sys.meta_path.index(orvo_rag.__loader__), len(sys.meta_path)]))
    """)
    assert placed == [2, 4]


def test_embedded_modules_win_over_a_shadow_directory(tmp_path):
    # The layout an old source install could leave behind: a directory `orvo_rag/` beside the extension
    # file, full of .py files with the submodules' names. Its top level has no `__init__.py`: with one, the
    # host's path finder would prefer the package directory over the extension in the same folder and
    # this package would never load. Without it the extension is the package, its `__path__` is exactly
    # that directory, and only the finder ahead of the path finder keeps the files from being run.
    extension = importlib.machinery.PathFinder.find_spec("orvo_rag").origin
    shutil.copy(extension, tmp_path)
    shadow = tmp_path / "orvo_rag"
    marker = "import builtins\nbuiltins.SHADOWED.append(__name__)\n"
    for name, is_package, source in TABLE[1:]:
        target = shadow / f"{source}.py"
        target.parent.mkdir(parents=True, exist_ok=True)
        target.write_text(marker)
    (shadow / "missing.py").write_text(marker)

    report = fresh(f"""
        import builtins, importlib, json, sys
        builtins.SHADOWED = []
        sys.path.insert(0, {str(tmp_path)!r})
        import orvo_rag
        names = {[name for name, _, _ in TABLE]!r}
        for name in names:
            try:
                importlib.import_module(name)
            except ImportError:
                pass  # modules still being built fail as missing; what matters is that no file runs
        import orvo_rag.missing
        loaded = [name for name in names if name in sys.modules]
        print(json.dumps({{
            "extension": sys.modules["orvo_rag"].__spec__.origin,
            "path": orvo_rag.__path__,
            "shadowed": builtins.SHADOWED,
            "foreign": [n for n in loaded[1:] if sys.modules[n].__loader__ is not orvo_rag.__loader__],
            "loaded": loaded,
            "missing_file": orvo_rag.missing.__file__,
        }}))
    """)
    assert report["path"] == [str(shadow)]
    assert report["extension"] == str(shadow / "__init__.py")
    assert report["shadowed"] == ["orvo_rag.missing"]
    assert report["missing_file"] == str(shadow / "missing.py")
    assert report["foreign"] == []
    assert len(report["loaded"]) >= 14  # at least everything a plain import loads
