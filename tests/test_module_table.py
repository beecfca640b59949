"""The extension file, its module table, and the finder and loader that serve the embedded modules."""

import builtins
import concurrent.futures
import importlib
import importlib.machinery
import importlib.metadata
import json
import os
import pkgutil
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import orvo_rag

EXTENSION_NAME = "orvo_rag.cpython-313-x86_64-linux-gnu.so"

def served(package="orvo_rag", source=""):
    """(full name, is a package, source path below the package directory, without the suffix) of every
    module inside `package`, read from the finders of the package directories, which import nothing."""
    directory = os.path.join(orvo_rag.__path__[0], source) if source else orvo_rag.__path__[0]
    for name, is_package in pkgutil.get_importer(directory).iter_modules(package + "."):
        path = os.path.join(source, name.rpartition(".")[2])
        yield name, is_package, path + "/__init__" if is_package else path
        if is_package:
            yield from served(name, path)


# Every module the extension serves, the package first: what the module table of the build holds, so a new
# module needs no row here.
MODULES = [("orvo_rag", True, "__init__"), *served()]


def extension_path():
    # The path-based finder, not ours: where the host found the extension file.
    return importlib.machinery.PathFinder.find_spec("orvo_rag").origin


def load(name):
    return importlib.import_module(name)


def run_python(code):
    """Runs `code` in a fresh interpreter of this environment and returns its standard output."""
    done = subprocess.run(
        [sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True, timeout=120
    )
    assert done.returncode == 0, done.stderr
    return done.stdout


# --- the file ----------------------------------------------------------------------------------


def test_extension_is_one_top_level_file():
    path = extension_path()
    assert os.path.basename(path) == EXTENSION_NAME
    installed = [str(f) for f in importlib.metadata.files("orvo_rag") if ".dist-info/" not in str(f)]
    assert installed == [EXTENSION_NAME]


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_only_the_entry_point_is_exported():
    listing = subprocess.run(
        ["nm", "-D", "--defined-only", extension_path()], capture_output=True, text=True, check=True
    ).stdout
    assert [line.split()[-1] for line in listing.splitlines() if line.strip()] == ["PyInit_orvo_rag"]


# The `_Py` names that public macros and inline functions of the C API expand to (the macro beside each):
# the only ones the extension may import. Any other is a private function of one CPython release.
MACRO_SYMBOLS = {
    "_Py_Dealloc": "Py_DECREF",
    "_Py_NoneStruct": "Py_None",
    "_Py_TrueStruct": "Py_True",
    "_Py_FalseStruct": "Py_False",
    "_Py_EllipsisObject": "Py_Ellipsis",
    "_Py_NotImplementedStruct": "Py_NotImplemented",
    "_PyObject_New": "PyObject_New",
    "_PyObject_NewVar": "PyObject_NewVar",
    "_PyObject_GC_New": "PyObject_GC_New",
    "_PyObject_GC_NewVar": "PyObject_GC_NewVar",
    "_Py_FatalErrorFunc": "Py_FatalError",
    "_PyErr_BadInternalCall": "PyErr_BadInternalCall",
}


@pytest.mark.skipif(shutil.which("nm") is None, reason="nm is not installed")
def test_imports_no_private_cpython_function():
    listing = subprocess.run(
        ["nm", "-D", "--undefined-only", extension_path()], capture_output=True, text=True, check=True
    ).stdout
    imported = {line.split()[-1] for line in listing.splitlines() if line.strip()}
    assert "PyObject_GetAttr" in imported  # the listing is the extension's imports
    assert sorted(name for name in imported if name.startswith("_Py") and name not in MACRO_SYMBOLS) == []


def test_wheel_is_tagged_for_the_full_abi_of_this_interpreter():
    # The module uses the full C API, not the stable ABI: the wheel must not claim abi3.
    wheel = importlib.metadata.distribution("orvo_rag").read_text("WHEEL")
    tags = [line.split(":", 1)[1].strip() for line in wheel.splitlines() if line.startswith("Tag:")]
    platform = sysconfig.get_platform().replace("-", "_").replace(".", "_")
    assert tags == [f"cp313-cp313-{platform}"]


def test_no_python_source_of_the_package_anywhere():
    for entry in sys.path:
        if os.path.isdir(entry):
            assert not os.path.exists(os.path.join(entry, "orvo_rag")), entry
            assert not os.path.exists(os.path.join(entry, "orvo_rag.py")), entry
    out = run_python(
        """
        import sys
        import orvo_rag.core.state, orvo_rag.core.uses, orvo_rag.error_handler, orvo_rag.exceptions, orvo_rag.constants
        import os
        for name, module in sorted(sys.modules.items()):
            if name == "orvo_rag" or name.startswith("orvo_rag."):
                assert not os.path.exists(module.__file__), module.__file__
                assert module.__loader__ is orvo_rag.__loader__, name
                print(name)
        """
    )
    assert {"orvo_rag.core.state", "orvo_rag.core.uses", "orvo_rag.error_handler", "orvo_rag.exceptions",
            "orvo_rag.constants"} <= set(out.split())


# --- attributes of every embedded module --------------------------------------------------------


@pytest.mark.parametrize("name, is_package, source", MODULES, ids=[m[0] for m in MODULES])
def test_module_attributes(name, is_package, source):
    module = load(name)
    directory = os.path.dirname(extension_path())
    assert module.__name__ == name
    assert module.__package__ == (name if is_package else name.rpartition(".")[0])
    assert module.__file__ == os.path.join(directory, "orvo_rag", source + ".py")
    assert module.__loader__ is orvo_rag.__loader__
    assert module.__loader__ in sys.meta_path
    assert module.__cached__ is None
    assert module.__builtins__ is builtins.__dict__
    assert isinstance(module.__doc__, str) and module.__doc__.strip()

    spec = module.__spec__
    assert spec.name == name
    assert spec.loader is module.__loader__
    assert spec.origin == module.__file__
    assert spec.has_location is True
    assert spec.parent == module.__package__
    if is_package:
        assert module.__path__ == [os.path.dirname(module.__file__)]
        assert spec.submodule_search_locations is module.__path__
    else:
        assert not hasattr(module, "__path__")
        assert spec.submodule_search_locations is None

    # Bound on its parent, unless the parent re-exports a same-named object (`from .query import query`).
    parent, _, last = name.rpartition(".")
    if parent and last not in getattr(sys.modules[parent], "__all__", ()):
        assert getattr(sys.modules[parent], last) is module
    assert sys.modules[name] is module


def test_package_path_examples():
    import orvo_rag.core.state

    assert orvo_rag.__spec__.submodule_search_locations is orvo_rag.__path__
    assert orvo_rag.__path__[0] == os.path.dirname(orvo_rag.__file__)
    assert orvo_rag.__file__.endswith("/orvo_rag/__init__.py")
    assert orvo_rag.core.state.__package__ == "orvo_rag.core"
    assert orvo_rag.core.__package__ == "orvo_rag.core"


# --- the finder ----------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "keep, expected_index",
    [
        ("sys.meta_path", 2),  # the host's three entries: after the built-in and frozen importers
        ("[Nothing(), Nothing(), *sys.meta_path]", 2),
        ("[importlib.machinery.BuiltinImporter, importlib.machinery.PathFinder]", 2),
        ("[AllInOne()]", 1),
    ],
    ids=["host-default", "five-entries", "two-entries", "one-entry"],
)
def test_finder_position(keep, expected_index):
    out = run_python(
        f"""
        import importlib.machinery, sys

        class Nothing:
            def find_spec(self, *args):
                return None

        class AllInOne:
            finders = list(sys.meta_path)

            def find_spec(self, *args):
                return next(filter(None, (f.find_spec(*args) for f in self.finders)), None)

        sys.meta_path[:] = {keep}
        before = list(sys.meta_path)
        import orvo_rag
        after = list(sys.meta_path)
        index = after.index(orvo_rag.__loader__)
        assert after[:index] + after[index + 1:] == before, (before, after)
        print(index)
        """
    )
    assert int(out) == expected_index


def test_finder_installed_once_across_fresh_imports():
    out = run_python(
        """
        import sys
        import orvo_rag
        for name in [n for n in sys.modules if n == "orvo_rag" or n.startswith("orvo_rag.")]:
            del sys.modules[name]
        import orvo_rag.core.state
        print(sum(type(f) is type(orvo_rag.__loader__) for f in sys.meta_path))
        print(sum(getattr(h, "__qualname__", None) == "EmbeddedPackageFinder" for h in sys.path_hooks))
        """
    )
    assert out.split() == ["1", "1"]


def test_unknown_submodule_is_the_hosts_missing_module_error():
    with pytest.raises(ModuleNotFoundError) as caught:
        import orvo_rag.missing  # noqa: F401
    assert caught.value.name == "orvo_rag.missing"
    assert str(caught.value) == "No module named 'orvo_rag.missing'"
    assert "orvo_rag.missing" not in sys.modules


# --- failure and retry -------------------------------------------------------------------------


@pytest.mark.parametrize(
    "blocked, target, defined",
    [
        ("orvo_core.schema", "orvo_rag.core.state", "StrategyState"),
        ("orvo_pipeline.alias", "orvo_rag.error_handler", "PassThroughBaseErrorHandler"),
        ("orvo_core.exceptions", "orvo_rag.exceptions", "RAGValueError"),
    ],
)
def test_failed_body_leaves_nothing_and_runs_again(blocked, target, defined):
    out = run_python(
        f"""
        import importlib, sys
        sys.modules[{blocked!r}] = None
        try:
            importlib.import_module({target!r})
        except ImportError as error:
            print("failed:", type(error).__name__)
        else:
            raise SystemExit("the import should have failed")
        assert {target!r} not in sys.modules
        # The package is either gone with the failure or fully loaded.
        assert "orvo_rag" not in sys.modules or hasattr(sys.modules["orvo_rag"], "__all__")
        del sys.modules[{blocked!r}]
        module = importlib.import_module({target!r})
        assert sys.modules[{target!r}] is module
        print("defined:", hasattr(module, {defined!r}))
        print("finders:", sum(type(f).__name__ == "EmbeddedModuleImporter" for f in sys.meta_path))
        """
    )
    assert out.split("\n")[:3] == ["failed: ModuleNotFoundError", "defined: True", "finders: 1"]


# --- imports from several threads -----------------------------------------------------------------

# Each thread runs one statement and then uses what it imported; the errors are printed as a list.
FIRST_IMPORTS_FROM_THREADS = """
    import json, sys, threading, time
    sys.setswitchinterval(1e-6)
    statements = {statements}
    together = threading.Barrier(len(statements))
    errors = []

    def load(index, statement):
        if {staggered}:
            # Later threads arrive while the first one runs the package body.
            time.sleep(index * 0.02)
        else:
            together.wait()
        try:
            exec(statement, {})
        except BaseException as error:
            errors.append(f"{statement}: {type(error).__name__}: {error}")

    threads = [threading.Thread(target=load, args=pair) for pair in enumerate(statements)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join()
    print(json.dumps(errors))
"""

IMPORT_PACKAGE = "import orvo_rag; [getattr(orvo_rag, exported) for exported in orvo_rag.__all__]"
IMPORT_SUBMODULES = [
    "import orvo_rag.strategies.naive_rag; orvo_rag.strategies.naive_rag.NaiveRAG",
    "import orvo_rag.core.state; orvo_rag.core.state.StrategyState",
    "from orvo_rag.blocks.retrieval import steps",
]


def first_imports_from_threads(statements, staggered, runs):
    script = FIRST_IMPORTS_FROM_THREADS.replace("{statements}", repr(statements))
    script = script.replace("{staggered}", repr(staggered))
    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        return list(pool.map(lambda _: json.loads(run_python(script)), range(runs)))


def deadlocked(errors):
    # When the host breaks a deadlock between module locks, one import fails and the threads that waited
    # on it get the module it left half-built, as with a source package under the same stress.
    return any("_DeadlockError" in error for error in errors)


def test_first_imports_from_threads_wait_for_the_whole_package():
    # The host makes every other thread wait while a module's body runs; none may see the package half-built.
    pair = [IMPORT_PACKAGE, IMPORT_SUBMODULES[0]]
    outcomes = [*first_imports_from_threads(pair * 3, True, 10), *first_imports_from_threads(pair[::-1] * 3, True, 10)]
    assert [errors for errors in outcomes if errors and not deadlocked(errors)] == []


def test_package_is_whole_the_moment_other_threads_can_see_it():
    # The host enters the package in sys.modules before its body runs, and a thread importing a submodule
    # does not wait for a parent that is already there: it reads `__path__` and asks the finders at once.
    # Deadlocks between module locks and half-initialised modules also happen to a source package under
    # this stress; a package that is not one yet, or submodules nobody can find, are faults of ours.
    statements = [statement for submodule in IMPORT_SUBMODULES for statement in (IMPORT_PACKAGE, submodule)]
    errors = [error for outcome in first_imports_from_threads(statements, False, 24) for error in outcome]
    assert [e for e in errors if "is not a package" in e or "No module named 'orvo_rag" in e] == []


# --- subinterpreters ------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "config",
    [
        "new_config('legacy')",  # the host checks nothing: the package itself refuses
        "new_config('legacy', check_multi_interp_extensions=True)",  # the host refuses on the declared level
    ],
    ids=["unchecked", "checked-shared-gil"],
)
def test_subinterpreters_are_refused_and_the_main_interpreter_keeps_the_package(config):
    # The importer's state is process-wide and serves one interpreter; its dependencies do not load in an
    # isolated subinterpreter either. A subinterpreter importing first must not take the package away from
    # the main one, and one importing after it must be told why, not find the package half there.
    out = run_python(
        f"""
        import _interpreters, json

        def in_subinterpreter():
            interpreter = _interpreters.create(_interpreters.{config})
            try:
                failure = _interpreters.run_string(interpreter, "import orvo_rag.strategies.naive_rag")
            finally:
                _interpreters.destroy(interpreter)
            return failure and failure.formatted

        first = in_subinterpreter()
        import orvo_rag.strategies.naive_rag
        after = in_subinterpreter()
        print(json.dumps([first, after, orvo_rag.strategies.naive_rag.NaiveRAG.__module__]))
        """
    )
    refused = "ImportError: module orvo_rag does not support loading in subinterpreters"
    assert json.loads(out) == [refused, refused, "orvo_rag.strategies.naive_rag"]


# --- imports made by module bodies ----------------------------------------------------------------


@pytest.mark.parametrize(
    "setup",
    [
        "",
        "stand_in.__file__ = '/elsewhere/schema.py'",
        "stand_in.__file__ = '/elsewhere/schema.py'\n"
        "stand_in.__spec__ = importlib.machinery.ModuleSpec('orvo_core.schema', None)\n"
        "stand_in.__spec__._initializing = True",
        "sys.modules['orvo_core.schema.Chunk'] = real.Chunk",
    ],
    ids=["no-file", "with-file", "partially-initialized", "submodule-in-sys-modules"],
)
def test_body_imports_behave_like_the_from_import_statement(setup):
    # `orvo_rag.core.state` runs `from orvo_core.schema import Chunk`; run again, it finds a module without it.
    out = run_python(
        """
        import importlib, importlib.machinery, sys, types
        import orvo_rag.core.state
        del sys.modules["orvo_rag.core.state"]
        real = sys.modules["orvo_core.schema"]
        stand_in = types.ModuleType("orvo_core.schema")
        sys.modules["orvo_core.schema"] = stand_in
        {setup}

        def outcome(load):
            try:
                value = load()
            except ImportError as error:
                return type(error).__name__, str(error), error.name, error.path, error.name_from
            return "loaded", value

        def statement():
            from orvo_core.schema import Chunk
            return Chunk

        def body():
            return importlib.import_module("orvo_rag.core.state").__dict__["Chunk"]

        host, ours = outcome(statement), outcome(body)
        assert host == ours, (host, ours)
        print(host[0])
        """.replace("{setup}", textwrap.indent(setup, " " * 8).strip())
    )
    assert out.strip() in ("ImportError", "loaded")
