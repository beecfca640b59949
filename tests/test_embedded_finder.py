"""The finder over the module table, and embedded modules winning over files of the same name beside them."""

import importlib.machinery
import json
import os
import pkgutil
import pydoc
import shutil
import subprocess
import sys
import textwrap

import pytest

import orvo_rag
from test_module_table import MODULES as TABLE  # what the package serves, read once beside the loader's own tests


def test_table_is_sorted_with_every_parent_a_package_before_its_children():
    names = [name for name, _, _ in TABLE]
    assert names[0] == "orvo_rag" and names == sorted(set(names))
    packages = {name for name, is_package, _ in TABLE if is_package}
    assert all(name.rpartition(".")[0] in packages for name in names[1:])
    assert {"orvo_rag.blocks.retrieval", "orvo_rag.blocks.routing", "orvo_rag.core", "orvo_rag.strategies"} <= packages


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


def test_finder_sits_ahead_of_the_path_finder_and_its_hook_ahead_of_the_file_system_hook():
    placed = fresh("""
        import json, sys
        import orvo_rag
        hooks = [getattr(hook, "__qualname__", None) for hook in sys.path_hooks]
        print(json.dumps([sys.meta_path.index(orvo_rag.__loader__), len(sys.meta_path), hooks]))
    """)
    file_system_hook = "FileFinder.path_hook.<locals>.path_hook_for_FileFinder"
    assert placed == [2, 4, ["EmbeddedPackageFinder", "zipimporter", file_system_hook]]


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
        import builtins, importlib, json, pkgutil, sys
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
            "listed": [(m.name, m.ispkg) for m in pkgutil.iter_modules(orvo_rag.__path__)],
        }}))
    """)
    assert report["path"] == [str(shadow)]
    assert report["extension"] == str(shadow / "__init__.py")
    assert report["shadowed"] == ["orvo_rag.missing"]
    assert report["missing_file"] == str(shadow / "missing.py")
    # Listed as a source package's directory would be: the embedded modules and the file they lack.
    top_level = [[name.rpartition(".")[2], is_package] for name, is_package, _ in TABLE if name.count(".") == 1]
    assert report["listed"] == sorted([*top_level, ["missing", False]])
    assert report["foreign"] == []
    assert len(report["loaded"]) >= 14  # at least everything a plain import loads


# --- the package directories, as pkgutil and pydoc walk them ----------------------------------------

PACKAGES = [name for name, is_package, _ in TABLE if is_package]


def children(package):
    return [(name, is_package) for name, is_package, _ in TABLE if name.rpartition(".")[0] == package]


def directory_of(package):
    return os.path.dirname(orvo_rag.__loader__.find_spec(package).origin)


def test_pkgutil_and_pydoc_list_the_embedded_modules():
    top_level = [(name.rpartition(".")[2], is_package) for name, is_package in children("orvo_rag")]
    assert [(m.name, m.ispkg) for m in pkgutil.iter_modules(orvo_rag.__path__)] == top_level
    walked = pkgutil.walk_packages(orvo_rag.__path__, "orvo_rag.", onerror=pytest.fail)
    assert [(m.name, m.ispkg) for m in walked] == [(name, is_package) for name, is_package, _ in TABLE[1:]]
    text = pydoc.render_doc(orvo_rag, renderer=pydoc.plaintext)
    contents = text.partition("PACKAGE CONTENTS\n")[2].partition("\n\n")[0]
    assert contents.split() == " ".join(name + " (package)" * is_package for name, is_package in top_level).split()


@pytest.mark.parametrize("package", PACKAGES)
def test_package_directory_finder_serves_the_modules_directly_inside(package):
    finder = pkgutil.get_importer(directory_of(package))
    inside = children(package)
    assert list(finder.iter_modules("p.")) == [("p." + name.rpartition(".")[2], is_pkg) for name, is_pkg in inside]
    for name, _ in inside:
        assert finder.find_spec(name).loader is orvo_rag.__loader__
        assert importlib.machinery.PathFinder.find_spec(name, [directory_of(package)]).name == name
    elsewhere = [name for name, _, _ in TABLE if (name, False) not in inside and (name, True) not in inside]
    for name in [*elsewhere, package + ".missing", package + ".", "missing"]:
        assert finder.find_spec(name) is None and finder.find_spec(name, None) is None


ROOT = orvo_rag.__path__[0]


@pytest.mark.parametrize(
    "path",
    [ROOT + "/", ROOT + "/.", ROOT + "//core", ROOT + "/constants", ROOT + "/core/state", ROOT + "/missing",
     os.path.dirname(ROOT), "/elsewhere/orvo_rag", "orvo_rag", "", ROOT.encode(), ROOT + "\udcff", None],
)  # fmt: skip
def test_path_hook_claims_nothing_but_the_package_directories(path):
    hook = type(pkgutil.get_importer(ROOT))
    with pytest.raises(ImportError):
        hook(path)


def test_package_directories_looked_up_before_the_first_import_are_walked():
    # The path finder caches None for a directory no hook claimed, and pkgutil trusts the cache.
    listed = fresh("""
        import importlib.machinery, json, os, pkgutil, sys
        extension = importlib.machinery.PathFinder.find_spec("orvo_rag").origin
        root = os.path.join(os.path.dirname(extension), "orvo_rag")
        importlib.machinery.PathFinder.find_spec("orvo_rag.anything", [root, root + "/core"])
        assert sys.path_importer_cache[root] is None
        import orvo_rag.core
        print(json.dumps([[m.name for m in pkgutil.iter_modules(p.__path__)] for p in (orvo_rag, orvo_rag.core)]))
    """)
    assert listed == [[name.rpartition(".")[2] for name, _ in children(p)] for p in ("orvo_rag", "orvo_rag.core")]
