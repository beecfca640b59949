"""Fusion functions, their registry and resolver, and the `fuse` step."""

import asyncio
import inspect

import pytest
from orvo_core.schema import Chunk
from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.pipeline import Pipeline
from pydantic import BaseModel

from orvo_rag.blocks.retrieval import steps, utils
from orvo_rag.blocks.retrieval.steps import fuse
from orvo_rag.blocks.retrieval.utils import FUSION_REGISTRY, concat_fusion, resolve_fusion_fn, rrf_fusion
from orvo_rag.exceptions import RAGTypeError, RAGValueError

A, B, C = Chunk(id="a"), Chunk(id="b"), Chunk(id="c")
UNKNOWN = "Unknown fusion strategy '{}'. Use a registered fusion strategy name and retry."
INVALID = "Invalid fusion function. Pass a fusion strategy name or a callable and retry."


def python_concat(chunk_lists):
    """The loop concat_fusion must behave exactly like."""
    seen_ids = set()
    result = []
    for chunk_list in chunk_lists:
        for chunk in chunk_list:
            if chunk.id not in seen_ids:
                seen_ids.add(chunk.id)
                result.append(chunk)
    return result


def outcome(fn, *args):
    """What a call gives: ("ok", ids of the objects returned) or ("raised", class, message)."""
    try:
        return ("ok", [id(item) for item in fn(*args)])
    except Exception as error:  # noqa: BLE001 - the class and text are what is compared
        return ("raised", type(error), str(error))


# ---- concat_fusion ---------------------------------------------------------------------------------


@pytest.mark.parametrize(
    "chunk_lists, expected",
    [
        ([[A, B], [B, C]], [A, B, C]),
        ([[A, A, B]], [A, B]),
        ([], []),
        ([[], []], []),
        ([[C, B], [A], [B, C, A]], [C, B, A]),
    ],
    ids=["across-lists", "within-one-list", "no-lists", "empty-lists", "order-of-first-sight"],
)
def test_concat_keeps_the_first_chunk_of_every_id_in_reading_order(chunk_lists, expected):
    fused = concat_fusion(chunk_lists)
    assert fused == expected
    assert all(got is want for got, want in zip(fused, expected))


def test_concat_keeps_the_first_of_two_objects_with_equal_ids_and_leaves_the_input_alone():
    first, second = Chunk(id="same", content="first"), Chunk(id="same", content="second")
    lists = [[first], [second, A]]
    fused = concat_fusion(lists)
    assert [chunk.content for chunk in fused] == ["first", ""]
    assert fused[0] is first
    assert lists == [[first], [second, A]]
    single = [A, B]
    assert concat_fusion([single]) is not single


class Plain:
    """A chunk that is not a pydantic model: its attributes live inline."""

    def __init__(self, id):
        self.id = id


class WithGetattr:
    """`id` comes from __getattr__ when the instance has none."""

    def __init__(self, id=None):
        if id is not None:
            self.id = id

    def __getattr__(self, name):
        if name == "id":
            return "from-getattr"
        raise AttributeError(name)


class PropertyId:
    def __init__(self, id):
        self._id = id

    @property
    def id(self):
        return self._id


class ClassId:
    id = "class-level"


class Slotted:
    __slots__ = ("id",)

    def __init__(self, id):
        self.id = id


class CustomGetattribute:
    def __getattribute__(self, name):
        if name == "id":
            return "custom"
        return object.__getattribute__(self, name)


class Model(BaseModel):
    id: object


class MissingThenGetattr:
    """A property that misses, answered by `__getattr__`: both run on every read, once each."""

    reads = []

    @property
    def id(self):
        self.reads.append("property")
        raise AttributeError("id")

    def __getattr__(self, name):
        self.reads.append("__getattr__")
        return "fallback"


class Hashless:
    __hash__ = None


class EqualToAll:
    """Equal to every id with the same hash; compares by running Python code."""

    def __init__(self, text):
        self.text = text

    def __hash__(self):
        return hash(self.text)

    def __eq__(self, other):
        return True


class StrId(str):
    pass


nan = float("nan")
GOOD_LISTS = {
    "pydantic-chunks": [[A, B, A], [C, B]],
    "plain-objects": [[Plain("x"), Plain("y")], [Plain("x")]],
    "getattr-fallback": [[WithGetattr(), WithGetattr("z"), WithGetattr()]],
    "property-id": [[PropertyId("p"), PropertyId("p"), PropertyId("q")]],
    "class-attribute-id": [[ClassId(), ClassId()]],
    "slotted": [[Slotted("s"), Slotted("s")]],
    "custom-getattribute": [[CustomGetattribute(), CustomGetattribute()]],
    "property-missing-then-getattr": [[MissingThenGetattr(), Plain("fallback"), MissingThenGetattr()]],
    "int-and-tuple-ids": [[Model(id=1), Model(id=(1, 2)), Model(id=1.0), Model(id=(1, 2))]],
    "equal-but-not-identical-str-ids": [[Plain("".join(["x", "y"])), Plain("".join(["x", "y"]))]],
    "str-subclass-ids": [[Plain(StrId("k")), Plain("k"), Plain(StrId("k"))]],
    "one-nan-object": [[Plain(nan), Plain(nan)]],
    "two-nan-objects": [[Plain(float("nan")), Plain(float("nan"))]],
    "ids-equal-to-everything": [[Plain("k"), Plain(EqualToAll("k")), Plain("j")]],
    "frozenset-then-set": [[Plain(frozenset({1})), Plain({1})]],
    "tuples-and-generators": ([A, B], (chunk for chunk in [B, C])),
    "mixed-kinds": [[A, Plain("a"), Model(id="a"), Plain(1), Plain(True)]],
}
BAD_LISTS = {
    "none": None,
    "number": 3,
    "list-of-none": [None],
    "chunk-as-list": [A],
    "no-id": [[object()]],
    "unhashable-list-id": [[Plain([1])]],
    "unhashable-dict-id": [[A, Plain({"k": 1})]],
    "hashless-id": [[Plain(Hashless())]],
    "set-id": [[Plain({1})]],
    "getattr-raising": [[WithGetattr(), type("Bad", (), {"id": property(lambda self: 1 / 0)})()]],
}


@pytest.mark.parametrize("chunk_lists", list(GOOD_LISTS.values()) + list(BAD_LISTS.values()),
                         ids=list(GOOD_LISTS) + list(BAD_LISTS))
def test_concat_matches_the_python_loop_result_for_result_and_error_for_error(chunk_lists):
    twin = chunk_lists
    if inspect.isgenerator(chunk_lists[1] if isinstance(chunk_lists, tuple) else None):
        items = [list(part) for part in chunk_lists]
        chunk_lists, twin = (items[0], iter(items[1])), (items[0], iter(items[1]))
    assert outcome(concat_fusion, chunk_lists) == outcome(python_concat, twin)


def test_concat_reads_each_id_once_as_the_lookup_answers_it():
    MissingThenGetattr.reads.clear()
    assert concat_fusion([[MissingThenGetattr()]])[0].id == "fallback"
    assert MissingThenGetattr.reads == ["property", "__getattr__"] * 2  # the fusion's read, then ours


def test_concat_errors_are_the_hosts_own():
    with pytest.raises(TypeError, match="'NoneType' object is not iterable"):
        concat_fusion(None)
    with pytest.raises(TypeError, match="unhashable type: 'list'"):
        concat_fusion([[Plain([1])]])
    with pytest.raises(AttributeError):
        concat_fusion([[object()]])


class Mutating:
    """Reading its id runs code that changes other chunks, lists or classes."""

    def __init__(self, action):
        self.action = action

    @property
    def id(self):
        self.action()
        return "mutating"


def scenario_reassigned_id():
    first = Plain("old")
    return [[first, Mutating(lambda: setattr(first, "id", "new")), first]]


def scenario_list_shrinks():
    inner = [Plain("a"), None, Plain("b"), Plain("c")]
    inner[1] = Mutating(lambda: inner.clear())
    return [inner, [Plain("a")]]


def scenario_list_grows():
    inner = [Plain("a")]
    inner.append(Mutating(lambda: inner.append(Plain("late")) if len(inner) < 4 else None))
    return [inner, inner]


def scenario_class_gains_property():
    class Shifty:
        def __init__(self, id):
            self.id = id

    first = Shifty("one")
    flip = Mutating(lambda: setattr(Shifty, "id", property(lambda self: "same")))
    return [[first, Shifty("two"), flip, first, Shifty("three")]]


def scenario_class_gains_getattribute():
    class Shifty:
        def __init__(self, id):
            self.id = id

    def custom(self, name):
        return "custom" if name == "id" else object.__getattribute__(self, name)

    flip = Mutating(lambda: setattr(Shifty, "__getattribute__", custom))
    return [[Shifty("one"), flip, Shifty("two"), Shifty("three")]]


def scenario_outer_list_mutated():
    outer = [[Plain("a")], None, [Plain("b")]]
    outer[1] = [Mutating(lambda: outer.append([Plain("appended")]))]
    return outer


def scenario_id_comparison_reassigns():
    first = Plain("k")

    class Reassigning(EqualToAll):
        __hash__ = EqualToAll.__hash__

        def __eq__(self, other):
            first.id = "new"
            return True

    return [[first, Plain(Reassigning("k")), first]]


def scenario_dropped_chunk():
    holder = [Plain("gone"), None]
    holder[1] = Mutating(lambda: holder.__setitem__(0, Plain("replaced")))
    return [holder, holder]


@pytest.mark.parametrize(
    "make",
    [scenario_reassigned_id, scenario_list_shrinks, scenario_list_grows, scenario_class_gains_property,
     scenario_class_gains_getattribute, scenario_outer_list_mutated, scenario_id_comparison_reassigns, scenario_dropped_chunk],
)
def test_concat_sees_what_code_run_during_the_loop_changes(make):
    # Each side gets its own, identically built input, since the loop itself changes it.
    native, python = outcome(concat_fusion, make()), outcome(python_concat, make())
    assert native[0] == python[0]
    if native[0] == "ok":
        assert len(native[1]) == len(python[1])
    assert [type(c).__name__ for c in concat_fusion(make())] == [type(c).__name__ for c in python_concat(make())]
    assert [c.id for c in concat_fusion(make())] == [c.id for c in python_concat(make())]


def test_concat_on_many_overlapping_lists_matches_the_loop():
    pool = [Chunk(id=f"chunk-{i}") for i in range(300)]
    copies = [chunk.model_copy() for chunk in pool]
    lists = [pool[i : i + 120] + copies[i + 60 : i + 180] for i in range(0, 180, 15)]
    fused = concat_fusion(lists)
    assert [id(c) for c in fused] == [id(c) for c in python_concat(lists)]


# ---- rrf_fusion ------------------------------------------------------------------------------------


@pytest.fixture
def wrr_calls(monkeypatch):
    calls = []

    def recording(*args, **kwargs):
        calls.append((args, kwargs))
        return ["fused"]

    monkeypatch.setattr(utils, "weighted_reciprocal_rank", recording)
    return calls


@pytest.mark.parametrize("falsy", [None, []])
def test_rrf_returns_a_new_empty_list_for_nothing_without_calling_the_routine(falsy, wrr_calls):
    first, second = rrf_fusion(falsy), rrf_fusion(falsy)
    assert first == [] and first is not second
    assert wrr_calls == []


def test_rrf_calls_the_routine_once_with_equal_weights_and_the_rank_constant(wrr_calls):
    lists = [[A], [B], [C]]
    assert rrf_fusion(lists, k=10) == ["fused"]
    assert rrf_fusion([[]]) == ["fused"]
    (args, kwargs), (args_one, kwargs_one) = wrr_calls
    assert args[0] is lists and len(args) == 1
    assert list(kwargs) == ["weights", "rank_constant"]
    assert kwargs == {"weights": [1.0, 1.0, 1.0], "rank_constant": 10}
    assert all(type(weight) is float for weight in kwargs["weights"])
    assert kwargs_one == {"weights": [1.0], "rank_constant": 60}


def test_rrf_fuses_by_reciprocal_rank():
    assert rrf_fusion([[A, B], [B, C]]) == [B, A, C]
    with pytest.raises(TypeError):
        rrf_fusion(iter([[A]]))


# ---- registry and resolve_fusion_fn -----------------------------------------------------------------


def test_registry_holds_the_two_functions_in_order():
    assert list(FUSION_REGISTRY.items()) == [("rrf", rrf_fusion), ("concat", concat_fusion)]
    assert utils.__annotations__ == {"FUSION_REGISTRY": "dict[str, Callable[[list[list[Chunk]]], list[Chunk]]]"}
    assert not hasattr(utils, "__all__")


def custom_fusion(chunk_lists):
    return []


@pytest.mark.parametrize(
    "fn, expected",
    [("rrf", rrf_fusion), ("concat", concat_fusion), (custom_fusion, custom_fusion), (Chunk, Chunk), (print, print)],
    ids=["rrf", "concat", "function", "class", "builtin"],
)
def test_resolve_returns_the_registered_function_or_the_callable_itself(fn, expected):
    assert resolve_fusion_fn(fn) is expected


class NameStr(str):
    def __format__(self, fmt):
        return "formatted"


@pytest.mark.parametrize(
    "fn, error, message",
    [
        ("RRF", RAGValueError, UNKNOWN.format("RRF")),
        (" rrf", RAGValueError, UNKNOWN.format(" rrf")),
        ("", RAGValueError, UNKNOWN.format("")),
        ("\ud800", RAGValueError, UNKNOWN.format("\ud800")),
        (NameStr("nope"), RAGValueError, UNKNOWN.format("formatted")),
        (42, RAGTypeError, INVALID),
        (None, RAGTypeError, INVALID),
        (b"rrf", RAGTypeError, INVALID),
    ],
    ids=["upper-case", "untrimmed", "empty", "surrogate", "str-subclass", "int", "none", "bytes"],
)
def test_resolve_refuses_unknown_names_and_non_callables(fn, error, message):
    with pytest.raises(error) as caught:
        resolve_fusion_fn(fn)
    assert str(caught.value) == message
    assert caught.value.__cause__ is None and caught.value.debug_info is None


def test_resolve_reads_the_registry_at_every_call(monkeypatch):
    monkeypatch.setitem(FUSION_REGISTRY, "custom", custom_fusion)
    assert resolve_fusion_fn("custom") is custom_fusion
    assert resolve_fusion_fn(NameStr("custom")) is custom_fusion
    monkeypatch.setattr(utils, "FUSION_REGISTRY", {"only": concat_fusion})
    assert resolve_fusion_fn("only") is concat_fusion
    with pytest.raises(RAGValueError):
        resolve_fusion_fn("rrf")


def test_resolve_works_with_a_registry_that_is_not_a_dict(monkeypatch):
    class Registry:
        def __contains__(self, name):
            return name == "x"

        def __getitem__(self, name):
            return custom_fusion

    monkeypatch.setattr(utils, "FUSION_REGISTRY", Registry())
    assert resolve_fusion_fn("x") is custom_fusion
    with pytest.raises(RAGValueError):
        resolve_fusion_fn("y")


@pytest.mark.parametrize(
    "function, text",
    [
        (rrf_fusion, "(chunk_lists: 'list[list[Chunk]]', k: 'int' = 60) -> 'list[Chunk]'"),
        (concat_fusion, "(chunk_lists: 'list[list[Chunk]]') -> 'list[Chunk]'"),
        (resolve_fusion_fn, "(fn: 'str | Callable[[list[list[Chunk]]], list[Chunk]]') "
                            "-> 'Callable[[list[list[Chunk]]], list[Chunk]]'"),
        (fuse, "(fn: 'str | Callable[[list[list[Chunk]]], list[Chunk]]', input_state: 'str', output_state: 'str', "
               "name: 'str | None' = None) -> 'StateOperatorStep'"),
    ],
)
def test_signatures(function, text):
    assert str(inspect.signature(function)) == text


# ---- fuse ------------------------------------------------------------------------------------------


def test_fuse_resolves_at_once_and_refuses_before_any_step_exists(monkeypatch):
    made = []
    monkeypatch.setattr(steps, "transform", lambda **kwargs: made.append(kwargs))
    with pytest.raises(RAGValueError, match="Unknown fusion strategy 'nope'"):
        fuse("nope", "chunk_lists", "chunks")
    with pytest.raises(RAGTypeError):
        fuse(7, "chunk_lists", "chunks")
    assert made == []


def test_fuse_builds_one_transform_step_with_a_new_operation_each_time():
    first = fuse("rrf", "chunk_lists", "chunks")
    second = fuse("rrf", "chunk_lists", "chunks", name="fuse_chunks")
    assert first.call_args == ()
    assert list(first.call_kwargs) == ["operation", "input_states", "output_state", "name"]
    assert first.call_kwargs["input_states"] == ["chunk_lists"]
    assert first.call_kwargs["output_state"] == "chunks"
    assert first.call_kwargs["name"] is None and second.name == "fuse_chunks"
    assert first.error_handler is None
    operation = first.operation
    assert operation is not second.operation and first is not second
    assert operation.__name__ == "_fuse_op"
    assert operation.__qualname__ == "fuse.<locals>._fuse_op"
    assert operation.__module__ == "orvo_rag.blocks.retrieval.steps"
    assert str(inspect.signature(operation)) == "(data: 'dict[str, Any]') -> 'list[Chunk]'"


def test_fuse_operation_calls_the_resolved_function_on_the_input_key():
    seen = []

    def fusion(chunk_lists):
        seen.append(chunk_lists)
        return "fused"

    operation = fuse(fusion, "lists", "out").operation
    value = [[A]]
    assert operation({"lists": value, "other": 1}) == "fused"
    assert seen[0] is value
    with pytest.raises(KeyError):
        operation({})


def run_step(step, state):
    return asyncio.run(Pipeline(steps=[step]).invoke(state))


def test_fuse_steps_run_in_a_pipeline():
    assert run_step(fuse("concat", "chunk_lists", "chunks"), {"chunk_lists": [[A, B], [B, C]]})["chunks"] == [A, B, C]
    assert run_step(fuse("rrf", "chunk_lists", "chunks"), {"chunk_lists": None})["chunks"] == []
    with pytest.raises(PipelineRuntimeError) as caught:
        run_step(fuse("concat", "chunk_lists", "chunks"), {"chunk_lists": None})
    assert isinstance(caught.value.__cause__, TypeError)
