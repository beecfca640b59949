"""The native function type: metadata, signatures, the host's texts for bad calls, binding as a method."""

import asyncio
import copy
import functools
import gc
import importlib
import inspect
import os
import pathlib
import pickle
import pydoc
import re
import subprocess
import sys
import sysconfig
import textwrap
import types
import typing
import weakref

import pytest
from isolation import run_isolated
from orvo_pipeline.pipeline import Pipeline
from preset_components import FixedDecomposer, FixedRouter, IdsAnswer, ListRetriever, Words

from orvo_rag import MultiQueryRoutingPipeline, RAGTypeError, RAGValueError, Strategy, query
from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline, QueryExpansionPipeline
from orvo_rag.blocks.retrieval import agentic_retrieval_pipeline as arp
from orvo_rag.blocks.retrieval.agentic_retrieval_pipeline import OnInsufficientPolicy
from orvo_rag.blocks.retrieval.utils import concat_fusion, resolve_fusion_fn
from orvo_rag.core.uses import _UsesSentinel, uses
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.query import _validate_query_inputs
from orvo_rag.strategies import CRAG, MapReduceRAG, NaiveRAG

query_module = importlib.import_module("orvo_rag.query")


# Python twins: the same parameters and annotations as the native functions, written as `def`s.
def py_uses(description: str | None = None) -> _UsesSentinel:
    pass


def py_validate(question: "str", datastore: "BaseDataStore", lm_invoker: "BaseLMInvoker", top_k: "int") -> "None":
    pass


async def py_query(
    question: "str", datastore: "BaseDataStore", lm_invoker: "BaseLMInvoker", top_k: "int" = 5
) -> "dict[str, Any]":
    pass


class PyMarker:
    def __init__(self, description: str | None = None):
        pass


for twin, native in [(py_uses, uses), (py_validate, _validate_query_inputs), (py_query, query),
                     (PyMarker.__init__, _UsesSentinel.__init__)]:
    twin.__qualname__ = native.__qualname__  # so the error texts name the same function


# --- metadata -------------------------------------------------------------------------------------

# (function, __name__, __qualname__, __module__, start of __doc__ or None)
METADATA = [
    (uses, "uses", "uses", "orvo_rag.core.uses", "Declare an optional, pluggable component"),
    (_UsesSentinel.__init__, "__init__", "_UsesSentinel.__init__", "orvo_rag.core.uses", None),
    (_UsesSentinel.__repr__, "__repr__", "_UsesSentinel.__repr__", "orvo_rag.core.uses", None),
    (PassThroughBaseErrorHandler._handle, "_handle", "PassThroughBaseErrorHandler._handle", "orvo_rag.error_handler",
     "Re-raise a BaseError unchanged"),
    (query, "query", "query", "orvo_rag.query", "Answer a question from a datastore"),
    (_validate_query_inputs, "_validate_query_inputs", "_validate_query_inputs", "orvo_rag.query", None),
]


@pytest.mark.parametrize("fn, name, qualname, module, doc", METADATA, ids=[m[2] for m in METADATA])
def test_metadata(fn, name, qualname, module, doc):
    assert fn.__name__ == name
    assert fn.__qualname__ == qualname
    assert fn.__module__ == module
    if doc is None:
        assert fn.__doc__ is None
    else:
        assert fn.__doc__.startswith(doc)
    assert fn.__globals__ is sys.modules[module].__dict__
    assert re.fullmatch(rf"<function {re.escape(qualname)} at 0x[0-9a-f]+>", repr(fn))
    assert type(fn).__name__ == "function" and callable(fn)
    assert inspect.isroutine(fn)


@pytest.mark.parametrize("native, twin", [(uses, py_uses), (_validate_query_inputs, py_validate), (query, py_query),
                                          (_UsesSentinel.__init__, PyMarker.__init__)],
                         ids=["uses", "_validate_query_inputs", "query", "__init__"])
def test_signature_matches_the_python_twin(native, twin):
    assert inspect.signature(native) == inspect.signature(twin)
    assert str(inspect.signature(native)) == str(inspect.signature(twin))


def test_postponed_annotations_are_text_and_resolve_against_the_module():
    assert query.__annotations__ == {"question": "str", "datastore": "BaseDataStore", "lm_invoker": "BaseLMInvoker",
                                     "top_k": "int", "return": "dict[str, Any]"}
    hints = typing.get_type_hints(query)
    assert hints["datastore"] is query_module.BaseDataStore
    assert hints["return"] == dict[str, typing.Any]


def test_help_renders_signature_and_doc():
    text = pydoc.render_doc(uses, renderer=pydoc.plaintext)
    assert "uses(description: str | None = None) -> orvo_rag.core.uses._UsesSentinel" in text
    assert "Declare an optional, pluggable component of a strategy." in text


def test_attributes_can_be_set_and_wraps_copies_them(monkeypatch):
    monkeypatch.setattr(uses, "marker_attribute", 1, raising=False)
    assert uses.__dict__["marker_attribute"] == 1

    @functools.wraps(uses)
    def wrapper(*args, **kwargs):
        return uses(*args, **kwargs)

    assert (wrapper.__name__, wrapper.__qualname__, wrapper.__doc__) == (uses.__name__, uses.__qualname__, uses.__doc__)
    assert wrapper.__wrapped__ is uses
    assert str(inspect.signature(wrapper)) == str(inspect.signature(uses))


def test_weak_references():
    ref = weakref.ref(uses)
    assert ref() is uses


# --- bad calls: the host's TypeError texts ----------------------------------------------------------


def keywords(*names):
    # Built at run time, so the names are not interned, as with keywords from a `**mapping`.
    return {"".join(list(name)): index for index, name in enumerate(names)}


BAD_CALLS = [
    ("too-many-positional-1", uses, py_uses, (1, 2), {}),
    ("too-many-positional-2", uses, py_uses, (1, 2, 3), {}),
    ("too-many-no-defaults", _validate_query_inputs, py_validate, (1, 2, 3, 4, 5), {}),
    ("too-many-and-keyword", _validate_query_inputs, py_validate, (1, 2, 3, 4, 5), {"top_k": 1}),
    ("missing-one", _validate_query_inputs, py_validate, (1, 2, 3), {}),
    ("missing-two", _validate_query_inputs, py_validate, (1, 2), {}),
    ("missing-three", _validate_query_inputs, py_validate, (1,), {}),
    ("missing-all", _validate_query_inputs, py_validate, (), {}),
    ("missing-between-keywords", _validate_query_inputs, py_validate, (1,), {"top_k": 2}),
    ("missing-coroutine-function", query, py_query, (), {}),
    ("unexpected-keyword", uses, py_uses, (), {"x": 1}),
    ("unexpected-near-miss", uses, py_uses, (), {"descriptio": 1}),
    ("unexpected-near-miss-mapping", _validate_query_inputs, py_validate, (1, 2, 3), keywords("topk")),
    ("multiple-values", uses, py_uses, (1,), {"description": 2}),
    ("multiple-values-mapping", _validate_query_inputs, py_validate, (1, 2, 3, 4), keywords("question")),
    ("non-string-keyword", uses, py_uses, (), {1: 2}),
    ("method-missing-self", _UsesSentinel.__init__, PyMarker.__init__, (), {}),
    ("method-too-many", _UsesSentinel.__init__, PyMarker.__init__, (1, 2, 3), {}),
]


def outcome(fn, args, kwargs):
    try:
        result = fn(*args, **kwargs)
    except Exception as error:
        return type(error), str(error)
    if inspect.isawaitable(result):
        result.close()
    return "returned"


@pytest.mark.parametrize("native, twin, args, kwargs", [c[1:] for c in BAD_CALLS], ids=[c[0] for c in BAD_CALLS])
def test_bad_call_texts_match_a_python_def(native, twin, args, kwargs):
    expected = outcome(twin, args, kwargs)
    assert expected != "returned"
    assert outcome(native, args, kwargs) == expected


@pytest.mark.parametrize(
    "args, kwargs",
    [((), keywords("description")), ((), {"description": "d"}), (("d",), {})],
    ids=["mapping-keyword", "literal-keyword", "positional"],
)
def test_good_calls_bind_by_name_or_position(args, kwargs):
    assert uses(*args, **kwargs).description == (args + tuple(kwargs.values()))[0]


def test_bad_method_call_through_an_instance():
    marker = uses()
    with pytest.raises(TypeError) as caught:
        marker.__init__(1, 2)
    assert str(caught.value) == "_UsesSentinel.__init__() takes from 1 to 2 positional arguments but 3 were given"


# --- binding ----------------------------------------------------------------------------------------


def test_binds_as_a_method():
    marker = uses("old")
    bound = _UsesSentinel.__init__.__get__(marker, _UsesSentinel)
    assert type(bound) is types.MethodType
    assert bound.__self__ is marker and bound.__func__ is _UsesSentinel.__init__
    bound("new")
    assert marker.description == "new"
    assert str(inspect.signature(marker.__init__)) == "(description: str | None = None)"
    assert _UsesSentinel.__init__.__get__(None, _UsesSentinel) is _UsesSentinel.__init__
    assert _UsesSentinel.__dict__["__init__"] is _UsesSentinel.__init__


class Host:
    """Native functions placed in a Python class, plainly and under the usual wrappers."""

    plain = uses
    static = staticmethod(uses)
    klass = classmethod(uses)
    prop = property(uses)


@pytest.mark.parametrize(
    "use, expected",
    [
        (lambda host: host.plain().description, "instance"),
        (lambda host: Host.plain("given").description, "given"),
        (lambda host: host.static("given").description, "given"),
        (lambda host: Host.static().description, None),
        (lambda host: host.klass().description, Host),
        (lambda host: Host.klass().description, Host),
        (lambda host: host.prop.description, "instance"),
    ],
    ids=["method", "class-attribute", "staticmethod", "staticmethod-on-class", "classmethod",
         "classmethod-on-class", "property"],
)
def test_under_python_wrappers(use, expected):
    host = Host()
    got = use(host)
    assert got is (host if expected == "instance" else expected)


def test_property_getter_is_the_native_function():
    assert Host.prop.fget is uses
    assert Host.__dict__["static"].__func__ is uses


# --- raising from native code -------------------------------------------------------------------------


class Slotted(Strategy):
    component: int | None = uses()

    def _build_pipeline(self):
        return object()


def select(query, chunks, selected_chunk_limit):
    return {"selected_chunks": chunks}


# (native call that raises, how far down the `__context__` chain the handled exception sits)
RAISING = [
    ("slot-builder-refused", lambda: Slotted().with_component("x"), 1),
    ("query-inputs-refused", lambda: _validate_query_inputs("   ", None, None, 1), 1),
    ("missing-strategy-attribute", lambda: Slotted().nothing, 1),
    ("fusion-refused", lambda: resolve_fusion_fn(3), 1),
    ("bad-call", lambda: uses(1, 2), 1),
    ("handler-passes-a-coded-error", lambda: PassThroughBaseErrorHandler()._handle(RAGValueError("v"), {}, None, None),
     1),
    # `raise ... from error` inside the native code's own handler: the context is the error it caught,
    # which was itself raised while the outer exception was handled.
    ("wrapped-error", lambda: AgenticRetrievalPipeline(None, select, select, on_insufficient="EMPTY"), 2),
]


def context_chain(error):
    chain = []
    while error.__context__ is not None and len(chain) < 10:
        error = error.__context__
        chain.append(error)
    return chain


@pytest.mark.parametrize("call, depth", [case[1:] for case in RAISING], ids=[case[0] for case in RAISING])
def test_raised_inside_an_except_block_the_error_is_chained_to_the_handled_one(call, depth):
    # As Python's `raise` does: the exception being handled becomes the new one's `__context__`.
    try:
        raise KeyError("handled")
    except KeyError as error:
        handled = error
        with pytest.raises(Exception) as caught:
            call()
    assert context_chain(caught.value)[depth - 1] is handled


def test_code_run_by_a_native_handler_sees_the_error_it_handles():
    # StrategyMeta falls back to the class body's own annotations when they cannot be resolved: that
    # fallback runs inside its handler, so what it raises is chained to the resolution error.
    class Namespace(dict):
        def get(self, key, default=None):
            raise LookupError("no annotations")

    namespace = Namespace(__annotations__={"component": "Missing"}, __module__=__name__, __qualname__="Broken")
    with pytest.raises(LookupError) as caught:
        type(Strategy)("Broken", (Strategy,), namespace)
    assert isinstance(caught.value.__context__, NameError)


def test_raised_from_an_awaited_coroutine_inside_an_except_block():
    async def main():
        try:
            raise KeyError("handled")
        except KeyError as handled:
            try:
                await query("   ", None, None)
            except RAGValueError as error:
                return error, handled

    error, handled = asyncio.run(main())
    assert error.__context__ is handled


def test_raising_an_error_from_the_handled_ones_context_breaks_the_cycle():
    def python_raise(error):
        raise error

    def native_raise(error):
        PassThroughBaseErrorHandler()._handle(error, {}, None, None)

    outcomes = []
    for raise_again in (python_raise, native_raise):
        error = RAGValueError("v")
        try:
            try:
                raise error
            except RAGValueError:
                raise KeyError("k")
        except KeyError as raised:
            handled = raised
            with pytest.raises(RAGValueError) as caught:
                raise_again(error)
        outcomes.append((caught.value is error, error.__context__ is handled, handled.__context__))
    assert outcomes == [(True, True, None)] * 2


def test_an_error_the_handler_raises_that_is_already_in_the_chain_makes_no_cycle(monkeypatch):
    # The coded-error class is a module global, read at call time: rebound to something that returns an
    # exception already in the handled one's chain, the chain is cut as Python's `raise` cuts it.
    outer, inner = ValueError("outer"), ValueError("inner")
    inner.__context__ = outer

    class Policy:
        def __hash__(self):
            raise inner

    monkeypatch.setattr(arp, "RAGValueError", lambda message, debug_info=None: outer)
    with pytest.raises(ValueError) as caught:
        AgenticRetrievalPipeline(None, select, select, on_insufficient=Policy())
    assert (caught.value, caught.value.__cause__, caught.value.__context__, inner.__context__) == (
        outer, inner, inner, None)


class Unprintable(ValueError):
    def __str__(self):
        raise LookupError("no text")


class Unhashable:
    def __init__(self, error):
        self.error = error

    def __hash__(self):
        raise self.error


def made_by_a_class_that_raises(*args, **kwargs):
    raise KeyError("refused")


# (the error the native handler meets, the global it reads and what replaces it, the error that comes out):
# the error raised by code that the handler runs has the handled error as its context, as in an `except` block.
IN_A_HANDLER = [
    ("text-of-the-cause", Unprintable("bad policy"), "RAGValueError", None, LookupError),
    ("coded-error-class-raises", ValueError("bad policy"), "RAGValueError", made_by_a_class_that_raises, KeyError),
    ("debug-info-raises", ValueError("bad policy"), "DebugInfo", made_by_a_class_that_raises, KeyError),
    ("coded-error-is-no-exception", ValueError("bad policy"), "RAGValueError", lambda message, debug_info=None: 5,
     TypeError),
]


@pytest.mark.parametrize("handled, name, replacement, raised", [c[1:] for c in IN_A_HANDLER],
                         ids=[c[0] for c in IN_A_HANDLER])
def test_code_a_native_handler_runs_raises_with_the_handled_error_as_context(monkeypatch, handled, name, replacement,
                                                                            raised):
    if replacement is not None:
        monkeypatch.setattr(arp, name, replacement)
    with pytest.raises(raised) as caught:
        AgenticRetrievalPipeline(None, select, select, on_insufficient=Unhashable(handled))
    assert caught.value.__context__ is handled


def test_an_except_clause_that_is_no_exception_class_is_refused_as_python_refuses_it(monkeypatch):
    monkeypatch.setattr(arp, "ValidationError", "not a class")
    with pytest.raises(TypeError, match="catching classes that do not inherit from BaseException is not allowed") as caught:
        AgenticRetrievalPipeline(None, select, select)._normalize_selection({})
    assert type(caught.value.__context__).__name__ == "ValidationError"


# --- copying and pickling -------------------------------------------------------------------------


@pytest.mark.parametrize("fn", [uses, query, _validate_query_inputs, concat_fusion, resolve_fusion_fn, Strategy.run,
                                Strategy.arun, _UsesSentinel.__init__, NaiveRAG._build_retrieve_step],
                         ids=lambda fn: fn.__qualname__)
def test_copies_as_itself_and_pickles_by_qualified_name(fn):
    assert copy.copy(fn) is fn and copy.deepcopy(fn) is fn
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(fn, protocol)) is fn
    assert pickle.loads(pickle._dumps(fn)) is fn  # the pure-Python pickler agrees


def pickle_failure(dumps, fn):
    try:
        dumps(fn)
    except Exception as error:
        return type(error), str(error).replace(repr(fn), "<fn>"), str(error.__context__).replace(repr(fn), "<fn>")
    return "pickled"


@pytest.mark.parametrize("made_at_run_time", [Slotted.__dict__["with_component"],
                                              Slotted.__dict__["component"].fget],
                         ids=["builder", "getter"])
def test_functions_made_at_run_time_copy_and_refuse_pickling_as_nested_defs_do(made_at_run_time):
    def twin():
        pass

    twin.__qualname__, twin.__module__ = made_at_run_time.__qualname__, made_at_run_time.__module__
    assert "<locals>" in made_at_run_time.__qualname__
    assert copy.deepcopy(made_at_run_time) is made_at_run_time
    for dumps in (pickle.dumps, pickle._dumps):
        expected = pickle_failure(dumps, twin)
        assert expected != "pickled"
        assert pickle_failure(dumps, made_at_run_time) == expected


@pytest.mark.parametrize(
    "make",
    [lambda: MapReduceRAG(Words(), ListRetriever(), IdsAnswer(), "concat", 2),
     lambda: NaiveRAG(ListRetriever(), IdsAnswer()).with_query_expansion(QueryExpansionPipeline(Words(), "rrf"))],
    ids=["MapReduceRAG", "NaiveRAG-with-query-expansion"],
)
def test_strategies_holding_native_functions_deep_copy(make):
    strategy = make()
    duplicate = copy.deepcopy(strategy)
    assert duplicate is not strategy
    assert duplicate.run("capital cities")["response"] == strategy.run("capital cities")["response"]


# --- defaults --------------------------------------------------------------------------------------


def native_functions():
    """Every native function the package's modules and classes hold."""
    import orvo_rag.strategies  # noqa: F401  (loads every module)

    found = {}

    def add(value):
        for candidate in (value, getattr(value, "__func__", None), getattr(value, "fget", None)):
            if callable(candidate) and type(candidate).__name__ == "function" and \
                    not isinstance(candidate, types.FunctionType):
                found[f"{candidate.__module__}.{candidate.__qualname__}"] = candidate

    for name, module in list(sys.modules.items()):
        if name.split(".")[0] != "orvo_rag":
            continue
        for value in vars(module).values():
            add(value)
            if isinstance(value, type) and value.__module__ == name:
                for member in vars(value).values():
                    add(member)
    return found


def twin_def(fn, body="pass"):
    """A `def` with the parameters, defaults, annotations and qualified name of `fn`, written from its signature."""
    parameters, namespace, star = [], {}, False
    for index, parameter in enumerate(inspect.signature(fn).parameters.values()):
        if parameter.kind is inspect.Parameter.VAR_KEYWORD:
            parameters.append(f"**{parameter.name}")
            continue
        if parameter.kind is inspect.Parameter.KEYWORD_ONLY and not star:
            parameters.append("*")
            star = True
        text = parameter.name
        if parameter.default is not inspect.Parameter.empty:
            namespace[f"default_{index}"] = parameter.default
            text += f"=default_{index}"
        parameters.append(text)
    exec(f"def twin({', '.join(parameters)}):\n    {body}", namespace)
    twin = namespace["twin"]
    twin.__annotations__, twin.__qualname__ = dict(fn.__annotations__), fn.__qualname__
    return twin


NATIVE = native_functions()


@pytest.mark.parametrize("fn", list(NATIVE.values()), ids=list(NATIVE))
def test_defaults_are_those_of_the_same_def(fn):
    twin = twin_def(fn)
    assert fn.__defaults__ == twin.__defaults__ and fn.__kwdefaults__ == twin.__kwdefaults__
    assert all(a is b for a, b in zip(fn.__defaults__ or (), twin.__defaults__ or ()))


def test_defaults_written_out():
    assert (query.__defaults__, query.__kwdefaults__) == ((5,), None)
    assert (uses.__defaults__, _validate_query_inputs.__defaults__) == ((None,), None)
    assert (Strategy.run.__defaults__, Strategy.as_tool.__defaults__) == ((5,), ("", ""))
    assert AgenticRetrievalPipeline._invoke_stage.__kwdefaults__ is None  # keyword-only, without a default
    assert MultiQueryRoutingPipeline.__init__.__defaults__ == (4, "passthrough")
    assert AgenticRetrievalPipeline.__init__.__defaults__ == (2, 10, None, 5, OnInsufficientPolicy.BEST_EFFORT)


# No function of the package has a float default, and a test cannot declare a native function: the literal
# kinds a signature takes are checked where they are decided, by the compiler.
DEFAULT_KINDS = """
#include "runtime/function.h"

using rt::Default;
const rt::Signature every_kind{{{"count", "int", 5},
                                {"offset", "int", -1},
                                {"weight", "float", 1.0},
                                {"ratio", "float", 0.5f},
                                {"name", "str", "rrf"},
                                {"strict", "bool", true},
                                {"hint", "str | None", rt::none_default}}};
constexpr Default weight = 1.0, ratio = 0.5f, scale = -1e-3, count = 5, strict = false;
static_assert(weight.tag == Default::Tag::floating && weight.float_value == 1.0);
static_assert(ratio.tag == Default::Tag::floating && ratio.float_value == 0.5);
static_assert(scale.tag == Default::Tag::floating && scale.float_value == -1e-3);
static_assert(count.tag == Default::Tag::integer && count.integer_value == 5);
static_assert(strict.tag == Default::Tag::boolean && strict.integer_value == 0);
"""


def test_a_default_of_each_literal_kind_is_kept_as_that_kind(tmp_path):
    source = tmp_path / "defaults.cpp"
    source.write_text(DEFAULT_KINDS)
    src = pathlib.Path(__file__).parents[1] / "src"
    done = subprocess.run([os.environ.get("CXX") or "c++", "-std=c++20", "-fsyntax-only", f"-I{src}", "-isystem",
                           sysconfig.get_paths()["include"], source], capture_output=True, text=True)
    assert done.returncode == 0, done.stderr


# --- metadata kept as a `def` keeps it ---------------------------------------------------------------

WRITABLE = ["__name__", "__qualname__", "__doc__", "__module__", "__defaults__", "__kwdefaults__", "__annotations__",
            "__type_params__"]


@pytest.fixture
def restore():
    """Hands a function back, and puts its metadata and `__dict__` back after the test."""
    saved = []

    def keep(fn):
        saved.append((fn, {name: getattr(fn, name) for name in WRITABLE}, dict(fn.__dict__)))
        return fn

    yield keep
    for fn, values, added in reversed(saved):
        for name, value in values.items():
            setattr(fn, name, value)
        fn.__dict__ = added


class Deleted:
    def __repr__(self):
        return "del"


DELETE = Deleted()


def assigned(fn, attribute, value):
    """What assigning (or deleting) an attribute does: the error, or what reads back."""
    try:
        if value is DELETE:
            delattr(fn, attribute)
        else:
            setattr(fn, attribute, value)
    except Exception as error:
        return type(error), str(error)
    return getattr(fn, attribute)


@pytest.mark.parametrize("value", [5, None, "renamed", b"x", (1,), {"description": "int"}, DELETE], ids=repr)
@pytest.mark.parametrize("attribute", WRITABLE + ["__globals__"])
def test_assigning_metadata_does_what_it_does_on_a_def(restore, attribute, value):
    native, twin = restore(uses), twin_def(uses)
    assert assigned(native, attribute, value) == assigned(twin, attribute, value)
    assert attribute not in native.__dict__
    # The texts of a bad call name the function by its current qualified name and count its current defaults.
    assert outcome(native, (1, 2), {}) == outcome(twin, (1, 2), {})


def test_dict_holds_only_what_users_add(restore):
    native = restore(query)
    assert native.__dict__ == {}
    before = {name: getattr(native, name) for name in WRITABLE + ["__globals__"]}
    native.__dict__ = {"added": 1}
    assert {name: getattr(native, name) for name in WRITABLE + ["__globals__"]} == before
    assert native.__dict__ == {"added": 1} and inspect.iscoroutinefunction(native)


def wrapped(fn):
    @functools.wraps(fn)
    def wrapper(*args, **kwargs):
        return fn(*args, **kwargs)

    return wrapper


DERIVED = [
    ("itself", lambda fn: fn),
    ("bound-method", lambda fn: types.MethodType(fn, object())),
    ("staticmethod", lambda fn: type("Host", (), {"member": staticmethod(fn)}).member),
    ("classmethod", lambda fn: type("Host", (), {"member": classmethod(fn)}).member),
    ("staticmethod-object", staticmethod),
    ("partial", functools.partial),
    ("partial-of-method", lambda fn: functools.partial(types.MethodType(fn, object()))),
    ("plain-wrapper", wrapped),
    ("marked-wrapper", lambda fn: inspect.markcoroutinefunction(wrapped(fn))),
]


@pytest.mark.parametrize("derive", [d[1] for d in DERIVED], ids=[d[0] for d in DERIVED])
@pytest.mark.parametrize("native, twin", [(query, py_query), (uses, py_uses)], ids=["coroutine", "plain"])
def test_iscoroutinefunction_answers_as_for_a_def(native, twin, derive):
    assert inspect.iscoroutinefunction(derive(native)) is inspect.iscoroutinefunction(derive(twin))


def test_marking_a_plain_function_as_on_a_def(restore):
    native, twin = restore(uses), twin_def(uses)
    assert inspect.markcoroutinefunction(native) is native and inspect.markcoroutinefunction(twin) is twin
    assert inspect.iscoroutinefunction(native) and inspect.iscoroutinefunction(wrapped(native))
    assert vars(native) == vars(twin)
    del native._is_coroutine_marker, twin._is_coroutine_marker
    assert not inspect.iscoroutinefunction(native)
    assert assigned(native, "_is_coroutine_marker", DELETE) == (
        AttributeError, "'function' object has no attribute '_is_coroutine_marker'")


ROUTING_INIT = MultiQueryRoutingPipeline.__init__
DECOMPOSER, ROUTER = FixedDecomposer(list), FixedRouter(str)

# (new `__defaults__` of MultiQueryRoutingPipeline.__init__, the arguments after self)
REBOUND_DEFAULTS = [
    ("shorter", ("error",), (DECOMPOSER, ROUTER)),
    ("shorter-filled-in", ("error",), (DECOMPOSER, ROUTER, 3)),
    ("shorter-too-many", ("error",), (DECOMPOSER, ROUTER, 3, "error", 5)),
    ("none", None, (DECOMPOSER,)),
    ("empty", (), (DECOMPOSER, ROUTER, 3)),
    ("reaching-required-parameters", (DECOMPOSER, ROUTER, 7, "error"), ()),
    ("longer-than-the-parameters", (0, 1, DECOMPOSER, ROUTER, 7, "error"), ()),
    ("longer-too-many", (0, 1, DECOMPOSER, ROUTER, 7, "error"), (DECOMPOSER, ROUTER, 7, "error", 9)),
]


def bound_by(cls, args):
    """What constructing `cls` bound (the instance's attributes), or the error it raised."""
    try:
        return vars(cls(*args))
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("defaults, args", [c[1:] for c in REBOUND_DEFAULTS], ids=[c[0] for c in REBOUND_DEFAULTS])
def test_replaced_defaults_bind_as_on_a_def(restore, defaults, args):
    twin = twin_def(ROUTING_INIT, body="arguments = dict(locals()); del arguments['self']; vars(self).update(arguments)")
    restore(ROUTING_INIT).__defaults__ = twin.__defaults__ = defaults
    twin_class = type("MultiQueryRoutingPipeline", (), {"__init__": twin})
    assert bound_by(MultiQueryRoutingPipeline, args) == bound_by(twin_class, args)
    assert inspect.signature(ROUTING_INIT) == inspect.signature(twin)
    assert ROUTING_INIT.__defaults__ is defaults


STAGE_CHECK = AgenticRetrievalPipeline._validate_stage_type  # (self, stage_name, stage, *, allow_pipeline)


class CollidingKey:
    """A key with the hash of "allow_pipeline" that cannot be compared."""

    def __hash__(self):
        return hash("allow_pipeline")

    def __eq__(self, other):
        raise LookupError("compared")


def signature_or_error(fn):
    try:
        return inspect.signature(fn)
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize("kwdefaults", [{"allow_pipeline": True}, {"other": True}, {}, None, {CollidingKey(): True}],
                         ids=["given", "without-the-key", "empty", "none", "colliding-key"])
def test_replaced_kwdefaults_bind_as_on_a_def(restore, kwdefaults):
    twin = twin_def(STAGE_CHECK)
    restore(STAGE_CHECK).__kwdefaults__ = twin.__kwdefaults__ = kwdefaults
    args = (None, "selector", len)
    assert outcome(STAGE_CHECK, args, {}) == outcome(twin, args, {})
    assert signature_or_error(STAGE_CHECK) == signature_or_error(twin)


def test_kwdefaults_changed_in_place_apply_to_the_next_call(restore):
    kwdefaults = {"allow_pipeline": True}
    restore(STAGE_CHECK).__kwdefaults__ = kwdefaults
    pipeline = Pipeline(steps=[])
    assert STAGE_CHECK(None, "selector", pipeline) is None
    kwdefaults["allow_pipeline"] = False
    with pytest.raises(RAGTypeError):
        STAGE_CHECK(None, "selector", pipeline)
    assert STAGE_CHECK.__kwdefaults__ is kwdefaults


# Scripts that could crash the interpreter, each run against `uses` and against a `def` twin in a subprocess.
HOSTILE_SCRIPTS = {
    "qualname-of-bytes-then-repr": """
        try:
            f.__qualname__ = b"x" * 1000
        except TypeError as error:
            print(error)
        print(repr(f).split(" at ")[0])
    """,
    "old-defaults-call-the-function-as-they-go": """
        class CallsWhenDropped:
            def __del__(self):
                try:
                    f()
                except TypeError as error:
                    print(error)

        f.__defaults__ = (CallsWhenDropped(),)
        f.__defaults__ = ()
    """,
}

PRELUDES = {
    "native": "from orvo_rag.core.uses import uses as f\n",
    "def": "def uses(description=None):\n    pass\nf = uses\n",
}


def run_script(prelude, script):
    result = subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(script)], capture_output=True,
                            text=True, timeout=120)
    return result.returncode, result.stdout


@pytest.mark.parametrize("script", list(HOSTILE_SCRIPTS.values()), ids=list(HOSTILE_SCRIPTS))
def test_hostile_metadata_changes_behave_as_on_a_def(script):
    assert run_script(PRELUDES["native"], script) == run_script(PRELUDES["def"], script)


class Meddler(str):
    """A str equal to the name it copies. Once armed, its `hook` (`__eq__`, `__hash__` or `__str__`) assigns
    `value` to the attribute `field` of the function `fn` before doing what str does."""

    hook = None

    def arm(self, hook, fn, field, value):
        self.hook, self.fn, self.field, self.value = hook, fn, field, value

    def meddle(self, hook):
        if hook == self.hook:
            setattr(self.fn, self.field, self.value)

    def __eq__(self, other):
        self.meddle("__eq__")
        return str.__eq__(self, other)

    def __hash__(self):
        self.meddle("__hash__")
        return str.__hash__(self)

    def __str__(self):
        self.meddle("__str__")
        return str.__str__(self)


def read_signature(fn):
    return str(signature_or_error(fn))


def dropped_while_annotations_are_read(field, value):
    def scenario(fn):
        key = Meddler("retriever")
        fn.__annotations__ = {key: "x", "top_k": "int", "return": "None"}
        key.arm("__eq__", fn, field, value)
        return read_signature(fn), getattr(fn, field)

    return scenario


def kwdefaults_dropped_while_read(read):
    def scenario(fn):
        key = Meddler("allow_pipeline")
        fn.__kwdefaults__ = {key: True}
        key.arm("__eq__", fn, "__kwdefaults__", None)
        return read(fn), fn.__kwdefaults__

    return scenario


def replaced_while_a_keyword_is_bound(name, hook, field, value, args):
    def scenario(fn):
        key = Meddler(name)
        kwargs = {key: 1}
        key.arm(hook, fn, field, value)
        return outcome(fn, args, kwargs), getattr(fn, field)

    return scenario


# Python code that a lookup, a keyword or an error text runs replaces a field the function is reading:
# (native function, what happens to it). Each runs on the native function in a forked child and on its `def` twin.
REPLACED_WHILE_READ = {
    "signature-defaults-dropped": (AgenticRetrievalPipeline.__init__,
                                   dropped_while_annotations_are_read("__defaults__", None)),
    "signature-defaults-shortened": (AgenticRetrievalPipeline.__init__,
                                     dropped_while_annotations_are_read("__defaults__", ("short",))),
    "signature-annotations-replaced": (AgenticRetrievalPipeline.__init__,
                                       dropped_while_annotations_are_read("__annotations__", {})),
    "signature-kwdefaults-dropped": (STAGE_CHECK, kwdefaults_dropped_while_read(read_signature)),
    "call-kwdefaults-dropped": (STAGE_CHECK, kwdefaults_dropped_while_read(
        lambda fn: outcome(fn, (None, "selector", len), {}))),
    "call-defaults-dropped-by-a-kwargs-key": (Strategy.run, replaced_while_a_keyword_is_bound(
        "extra", "__hash__", "__defaults__", (), (None, "question"))),
    "multiple-values-text-qualname-replaced": (uses, replaced_while_a_keyword_is_bound(
        "description", "__str__", "__qualname__", "renamed", (None,))),
    "unexpected-keyword-text-qualname-replaced": (uses, replaced_while_a_keyword_is_bound(
        "descriptio", "__str__", "__qualname__", "renamed", ())),
}


@pytest.mark.parametrize("native, scenario", list(REPLACED_WHILE_READ.values()), ids=list(REPLACED_WHILE_READ))
def test_fields_replaced_while_read_behave_as_on_a_def(native, scenario):
    twin = twin_def(native)
    assert run_isolated(lambda: scenario(native)) == run_isolated(lambda: scenario(twin))


def made_at_run_time():
    """A native function that nothing else holds: the slot builder taken off a new strategy class."""

    class Fresh(Strategy):
        component: int | None = uses()

        def _build_pipeline(self):
            return object()

    builder = Fresh.__dict__["with_component"]
    delattr(Fresh, "with_component")
    return builder


class Text(str):
    """A string that can hold references."""


def holding(attribute, fn):
    """A value for `attribute` through which `fn` refers to itself."""
    held = Text("held")
    held.fn = fn
    return {"__annotations__": {"return": held}, "__kwdefaults__": {"key": held}, "__type_params__": (held,),
            "__defaults__": (held,)}.get(attribute, held)


@pytest.mark.parametrize("attribute", WRITABLE)
def test_a_cycle_through_metadata_is_collected(attribute):
    fn = made_at_run_time()
    setattr(fn, attribute, holding(attribute, fn))
    collected = weakref.ref(fn)
    del fn
    gc.collect()
    assert collected() is None


# --- at interpreter shutdown ---------------------------------------------------------------------------

# A `__del__` that runs during the interpreter's last collection, when `sys.meta_path` is None and no import
# works, drives a stage to its end: the block's native coroutine (which calls the stage and awaits what it
# returns) or its `async def` twin.
SHUTDOWN_SCRIPT = """
from inspect import isawaitable

from orvo_rag.blocks.retrieval import AgenticRetrievalPipeline


async def twin(fn):
    result = fn()
    if isawaitable(result):
        result = await result
    return result


def stage(fn):
    if NATIVE:
        return AgenticRetrievalPipeline(None, len, len)._invoke_stage("s", fn, {}, allow_pipeline=False)
    return twin(fn)


class Step:
    def __await__(self):
        return (yield "tick")


class Late:
    def __del__(self):
        coroutine = stage(Step)
        print(coroutine.send(None))
        try:
            coroutine.send("done")
        except StopIteration as stop:
            print("returned", stop.value)


late = Late()
late.cycle = late  # left for the collection at exit
"""


def test_a_native_coroutine_driven_at_shutdown_runs_as_its_twin():
    outcomes = [subprocess.run([sys.executable, "-c", f"NATIVE = {native}\n" + SHUTDOWN_SCRIPT], capture_output=True,
                               text=True, timeout=120) for native in (True, False)]
    assert [(o.returncode, o.stdout, o.stderr) for o in outcomes] == [(0, "tick\nreturned done\n", "")] * 2


# --- module globals ---------------------------------------------------------------------------------


class SlotTest:
    """A stand-in for the module's `_check_slot_type`; dropping it may run `on_drop`."""

    def __init__(self, answer, on_drop=None):
        self.answer, self.on_drop = answer, on_drop

    def __call__(self, value, hint):
        return self.answer

    def __del__(self):
        if self.on_drop:
            self.on_drop()


def builder_outcome():
    try:
        Slotted().with_component("x")
    except RAGTypeError:
        return "refused"
    return "accepted"


def test_a_global_rebound_by_a_del_reads_as_python_reads_it(monkeypatch):
    module = sys.modules["orvo_rag.core.strategy"]
    refusing = SlotTest(False)
    monkeypatch.setattr(module, "_check_slot_type",
                        SlotTest(True, on_drop=lambda: setattr(module, "_check_slot_type", refusing)))
    assert builder_outcome() == "accepted"
    # The accepting test is dropped as it is replaced, and its `__del__` installs the refusing one.
    module._check_slot_type = SlotTest(True)
    assert [builder_outcome(), builder_outcome()] == ["refused", "refused"]
    assert module._check_slot_type is refusing


def test_modules_read_their_own_value_of_a_shared_global_name(monkeypatch):
    # naive_rag and crag both read their `StrategyState`; only naive_rag's is rebound. Each reads its own,
    # even when a `__del__` builds the other's pipeline in the middle of a read.
    naive_rag, crag = sys.modules["orvo_rag.strategies.naive_rag"], sys.modules["orvo_rag.strategies.crag"]
    shared = crag.StrategyState
    crag_states = []

    class BuildsCRAGWhenDropped:
        def __del__(self):
            crag_states.append(CRAG(ListRetriever(), IdsAnswer()).build().state_type)

    class NaiveState(shared):
        pass

    monkeypatch.setattr(crag, "StrategyState", BuildsCRAGWhenDropped())
    CRAG(ListRetriever(), IdsAnswer()).build()
    gc.collect()  # the pipeline built with it is gone: the module alone holds the value now
    crag.StrategyState = shared
    monkeypatch.setattr(naive_rag, "StrategyState", NaiveState)
    naive_states = [NaiveRAG(ListRetriever(), IdsAnswer()).build().state_type for _ in range(2)]
    assert naive_states == [NaiveState, NaiveState]
    assert crag_states == [shared] and CRAG(ListRetriever(), IdsAnswer()).build().state_type is shared
