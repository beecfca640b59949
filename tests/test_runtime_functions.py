"""The native function type: metadata, signatures, the host's texts for bad calls, binding as a method."""

import functools
import importlib
import inspect
import pydoc
import re
import sys
import types
import typing
import weakref

import pytest

from orvo_rag import query
from orvo_rag.core.uses import _UsesSentinel, uses
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.query import _validate_query_inputs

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
