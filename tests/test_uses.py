"""The slot marker: `uses()` and `_UsesSentinel`."""

import importlib
import inspect

import pytest

from orvo_rag.core.uses import _UsesSentinel, uses

# The module itself: `orvo_rag.core.uses` as an attribute is the re-exported function.
uses_module = importlib.import_module("orvo_rag.core.uses")


def test_module_defines_the_class_then_the_function():
    assert [name for name in vars(uses_module) if not name.startswith("__")] == ["_UsesSentinel", "uses"]
    assert not hasattr(uses_module, "__all__")


def test_marker_class_shape():
    assert _UsesSentinel.__bases__ == (object,)
    assert type(_UsesSentinel) is type
    assert tuple(_UsesSentinel.__slots__) == ("description",)
    assert _UsesSentinel.__module__ == "orvo_rag.core.uses"
    assert _UsesSentinel.__doc__
    # No equality or hashing of its own: identity.
    assert _UsesSentinel.__eq__ is object.__eq__
    assert _UsesSentinel.__hash__ is object.__hash__


@pytest.mark.parametrize(
    "make, description",
    [
        (lambda: uses(), None),
        (lambda: uses("The reranker."), "The reranker."),
        (lambda: uses(description="The retriever."), "The retriever."),
        (lambda: _UsesSentinel(), None),
        (lambda: _UsesSentinel("direct"), "direct"),
    ],
    ids=["no-description", "positional", "keyword", "class-default", "class-positional"],
)
def test_marker_is_false_and_hides_its_description(make, description):
    marker = make()
    assert type(marker) is _UsesSentinel
    assert marker.description == description
    assert bool(marker) is False
    assert not marker
    assert repr(marker) == "<uses sentinel>"


@pytest.mark.parametrize("description", [5, b"bytes", ["a"], None, 0.5], ids=repr)
def test_description_of_any_type_is_stored_unchanged(description):
    assert uses(description=description).description is description


def test_two_markers_are_distinct():
    first, second = uses(), uses()
    assert first is not second
    assert first != second
    assert first == first
    assert len({first, second}) == 2


def test_only_description_can_be_assigned():
    marker = uses("before")
    marker.description = "after"
    assert marker.description == "after"
    with pytest.raises(AttributeError):
        marker.other = 1
    assert not hasattr(marker, "__dict__")


def test_uses_hands_description_on_by_keyword(monkeypatch):
    calls = []
    monkeypatch.setattr(uses_module, "_UsesSentinel", lambda *args, **kwargs: calls.append((args, kwargs)) or "made")
    assert uses("slot") == "made"
    assert calls == [((), {"description": "slot"})]


def test_annotations_are_evaluated_objects():
    assert uses.__annotations__ == {"description": str | None, "return": _UsesSentinel}
    assert _UsesSentinel.__init__.__annotations__ == {"description": str | None}
    assert _UsesSentinel.__repr__.__annotations__ == {"return": str}
    assert _UsesSentinel.__bool__.__annotations__ == {"return": bool}


def test_signatures():
    assert str(inspect.signature(uses)) == "(description: str | None = None) -> orvo_rag.core.uses._UsesSentinel"
    assert str(inspect.signature(_UsesSentinel)) == "(description: str | None = None)"
    assert str(inspect.signature(_UsesSentinel.__init__)) == "(self, description: str | None = None)"
    assert str(inspect.signature(_UsesSentinel.__repr__)) == "(self) -> str"
    assert str(inspect.signature(_UsesSentinel.__bool__)) == "(self) -> bool"
