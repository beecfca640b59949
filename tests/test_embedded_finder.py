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
import types

import pytest

import orvo_rag
from isolation import run_isolated
from test_module_table import MODULES as TABLE  # what the package serves, read once beside the loader's own tests
from test_module_table import extension_path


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
     "orvo", "ORVO_RAG", "orvo_rag.", "orvo_rag.Query", "orvo_rag.blocks.", "orvo_rag..core", "", "os", "json",
     # the surrogate escapes of undecodable bytes in a file name: no UTF-8 form, and none of ours
     "\udcff", "orvo_rag.\udcff", "orvo_rag\udcff", "orvo_rag.core.\udcffstate"],
)  # fmt: skip
def test_finder_and_loader_leave_other_names_alone(name):
    assert orvo_rag.__loader__.find_spec(name) is None
    assert orvo_rag.__loader__.find_spec(name, None, None) is None
    with pytest.raises(ImportError, match="no embedded module named"):
        orvo_rag.__loader__.exec_module(types.ModuleType(name))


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


# --- names and paths that are not UTF-8: the host's str, surrogate escapes included -------------------


@pytest.mark.parametrize(
    "files, name",
    [([b"\xff_plugin.py"], "\udcff_plugin"),
     ([b"pkg_\xfe/__init__.py", b"pkg_\xfe/\xfd_module.py"], "pkg_\udcfe.\udcfd_module")],
)  # fmt: skip
def test_modules_whose_file_names_are_not_utf8_import_as_without_the_package(tmp_path, files, name):
    for file in files:
        path = os.path.join(os.fsencode(tmp_path), file)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as out:
            out.write(b"VALUE = 42\n")

    def case():
        sys.path.insert(0, str(tmp_path))
        listed = [m.name for m in pkgutil.iter_modules([str(tmp_path)])]
        return listed, importlib.import_module(name).VALUE

    assert run_isolated(case) == ([name.partition(".")[0]], 42)


@pytest.mark.parametrize("name", ["\udcffmissing", "orvo_rag.\udcffmissing", "orvo_rag.core.\udcff"])
def test_missing_modules_whose_names_are_not_utf8_are_not_found(name):
    with pytest.raises(ModuleNotFoundError) as raised:
        importlib.import_module(name)
    assert raised.value.name == name


# `import_package(folder)`: `import orvo_rag` from `folder`, in a fresh interpreter. The host's own extension
# loader may refuse a file whose path has no UTF-8 form before any code of the file runs (3.13 keys its cache
# of extension modules by that UTF-8); there the module is loaded by the loader's own steps, made through the
# C API: made from its definition and its ModuleSpec, entered in sys.modules, then executed.
IMPORT_PACKAGE = textwrap.dedent("""
    import ctypes, importlib.machinery, importlib.util, os, sys

    def host_loads_extensions_from(folder):
        absent = importlib.util.spec_from_file_location("absent", os.path.join(folder, "absent.so"))
        try:
            importlib.util.module_from_spec(absent)
        except UnicodeEncodeError:
            return False
        except ImportError:
            return True

    class ExtensionLoader(importlib.machinery.ExtensionFileLoader):
        def create_module(self, spec):
            init = getattr(ctypes.PyDLL(self.path), "PyInit_" + self.name)
            init.restype = ctypes.c_void_p
            self.definition = init()
            create = ctypes.pythonapi.PyModule_FromDefAndSpec2
            create.argtypes, create.restype = [ctypes.c_void_p, ctypes.py_object, ctypes.c_int], ctypes.py_object
            return create(self.definition, spec, 1013)

        def exec_module(self, module):
            execute = ctypes.pythonapi.PyModule_ExecDef
            execute.argtypes, execute.restype = [ctypes.py_object, ctypes.c_void_p], ctypes.c_int
            execute(module, self.definition)

    def import_package(folder):
        sys.path.insert(0, folder)
        if host_loads_extensions_from(folder):
            import orvo_rag
            return
        spec = importlib.machinery.PathFinder.find_spec("orvo_rag")
        spec.loader = ExtensionLoader(spec.name, spec.origin)
        module = importlib.util.module_from_spec(spec)
        sys.modules[spec.name] = module
        spec.loader.exec_module(module)
""")


def test_package_imports_from_a_directory_whose_name_is_not_utf8(tmp_path):
    # Installed where a source package would import from: its paths are spelled as the host decodes the
    # directory, and a file left in the package directory is found and listed by its own undecodable name.
    site = tmp_path / os.fsdecode(b"site-\xff\xfe")
    root = site / "orvo_rag"
    root.mkdir(parents=True)
    shutil.copy(extension_path(), site)
    (root / os.fsdecode(b"\xfd_extra.py")).write_text("VALUE = 42\n")

    report = fresh(IMPORT_PACKAGE + textwrap.dedent(f"""
        import json, pkgutil
        import_package({str(site)!r})
        import orvo_rag.core.strategy, orvo_rag.strategies.naive_rag
        extra = importlib.import_module("orvo_rag.\\udcfd_extra")
        modules = [orvo_rag, orvo_rag.core, orvo_rag.core.strategy, orvo_rag.strategies.naive_rag]
        print(json.dumps({{
            "files": [m.__file__ for m in modules],
            "paths": [m.__path__ for m in modules[:2]],
            "extra": [extra.VALUE, extra.__file__],
            "walked": [m.name for m in pkgutil.walk_packages(orvo_rag.__path__, "orvo_rag.")],
        }}))
    """))
    root = str(root)
    assert report["files"] == [f"{root}/{file}.py" for file in ("__init__", "core/__init__", "core/strategy",
                                                                 "strategies/naive_rag")]
    assert report["paths"] == [[root], [root + "/core"]]
    assert report["extra"] == [42, root + "/\udcfd_extra.py"]
    assert report["walked"] == [name for name, _, _ in TABLE[1:]] + ["orvo_rag.\udcfd_extra"]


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
    for name in [*elsewhere, package + ".missing", package + ".", package + ".\udcff", "missing"]:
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
