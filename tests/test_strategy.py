"""Strategy, StrategyMeta and the slot builders, exercised through Python subclasses."""

import asyncio
import inspect
from typing import Optional, Union

import pytest
from isolation import run_isolated

from orvo_rag.core import CompositeStrategy, Strategy, StrategyMeta, uses
from orvo_rag.core.strategy import _check_slot_type
from orvo_rag.exceptions import RAGNotImplementedError, RAGTypeError, SyncCallInEventLoopError


class Animal:
    pass


class Dog(Animal):
    pass


class RecordingPipeline:
    """Stands in for a built pipeline: remembers how it was invoked and turned into a tool."""

    def __init__(self):
        self.invocations = []
        self.tools = []

    async def invoke(self, **kwargs):
        self.invocations.append(kwargs)
        return {"response": "ok"}

    def as_tool(self, **kwargs):
        self.tools.append(kwargs)
        return ("tool", kwargs)


class Zoo(Strategy):
    """Zoo strategy."""

    animal: Animal | None = uses()
    keeper: Optional[Animal] = uses(description="Who feeds them")
    tags: list[str] = uses()
    size: int = 3  # annotated but not a marker: no slot

    def __init__(self):
        super().__init__()
        self.builds = 0

    def _build_pipeline(self):
        self.builds += 1
        return RecordingPipeline()


class NoDoc(Strategy):
    def _build_pipeline(self):
        return RecordingPipeline()


def test_slot_tables_builders_and_properties():
    assert list(Zoo.__slots_schema__) == ["animal", "keeper", "tags"]
    assert Zoo.__slots_schema__["animal"] == Animal | None
    assert Zoo.__slot_sentinels__["keeper"].description == "Who feeds them"
    assert Zoo.size == 3 and "size" not in Zoo.__slots_schema__
    builder = Zoo.with_animal
    assert builder.__name__ == "with_animal"
    assert builder.__doc__ == "Set animal's value."
    assert builder.__qualname__ == "StrategyMeta._generate_with_method.<locals>.with_method"
    assert builder.__annotations__ == {"self": "Strategy", "value": "Any", "return": "Self"}
    assert list(inspect.signature(builder).parameters) == ["self", "value"]
    getter = Zoo.__dict__["animal"].fget
    assert getter.__name__ == "getter"
    assert getter.__annotations__ == {"self": "Strategy", "return": "Any"}
    assert Zoo.__dict__["animal"].fset is None


def test_builder_stores_checks_and_drops_cache():
    zoo = Zoo()
    assert zoo._slots == {"animal": None, "keeper": None, "tags": None}
    first = zoo.build()
    assert zoo.with_animal(Dog()) is zoo
    assert isinstance(zoo.animal, Dog)
    assert zoo.build() is not first and zoo.builds == 2
    zoo.with_tags([1, 2])  # parameters of a generic play no part
    with pytest.raises(RAGTypeError) as err:
        zoo.with_keeper("not an animal")
    # typing's special forms carry a __name__, which wins over the full text
    assert err.value.message == "Invalid value for slot 'keeper'. Pass a Optional and retry."
    cached = zoo.build()
    with pytest.raises(RAGTypeError):
        zoo.with_animal(5)
    assert zoo.build() is cached, "a refused value must leave the cache alone"
    assert zoo.with_animal(None).animal is None
    with pytest.raises(AttributeError):
        zoo.animal = Dog()


@pytest.mark.parametrize(
    "hint, value, expected",
    [
        (Animal | None, Dog(), True),
        (Animal | None, 5, False),
        (Optional[Animal], Dog(), True),
        (Union[int, str], "x", True),
        (Union[int, str], 1.5, False),
        (list[str], [1], True),
        (dict[str, int], [], False),
        ("Unresolved", object(), True),
        (int, True, True),
    ],
)
def test_check_slot_type(hint, value, expected):
    assert _check_slot_type(value, hint) is expected


def test_check_slot_type_lets_the_hosts_refusal_through():
    from typing import Any

    with pytest.raises(TypeError):
        _check_slot_type(1, Any)


def test_type_text_in_builder_message():
    class One(Strategy):
        animal: Animal = uses()

        def _build_pipeline(self):
            return RecordingPipeline()

    with pytest.raises(RAGTypeError) as err:
        One().with_animal(1)
    assert err.value.message == "Invalid value for slot 'animal'. Pass a Animal and retry."
    assert err.value.code == "ORVO-RAG-TYPE"


class NamedBy(type):
    """A metaclass whose classes report `name` as their `__name__`."""

    name = None

    @property
    def __name__(cls):
        return type(cls).name


class Shown(str):
    def __format__(self, spec):
        return "formatted"


@pytest.mark.parametrize(
    "slot, type_name, shown",
    [("\ud800", "Animal", "Animal"), ("animal", "\ud800", "\ud800"), ("animal", Shown("raw"), "formatted")],
    ids=["slot-name-without-utf8-form", "type-name-without-utf8-form", "type-name-formatted"],
)
def test_builder_message_is_made_as_an_f_string_makes_it(slot, type_name, shown):
    hint = type("Named", (NamedBy,), {"name": type_name})("Hint", (), {})
    cls = StrategyMeta("Odd", (Strategy,), {"__annotations__": {slot: hint}, slot: uses(), "__module__": __name__,
                                            "_build_pipeline": lambda self: RecordingPipeline()})
    with pytest.raises(RAGTypeError) as err:
        getattr(cls(), "with_" + slot)(1)
    assert err.value.message == f"Invalid value for slot '{slot}'. Pass a {shown} and retry."


def test_inheritance_and_redeclaration():
    class Child(Zoo):
        keeper: Dog = uses(description="dogs only")
        extra: int = uses()

    assert list(Child.__slots_schema__) == ["animal", "keeper", "tags", "extra"]
    assert Child.__slots_schema__["keeper"] is Dog
    with pytest.raises(RAGTypeError):
        Child().with_keeper(Animal())

    class Plain(Zoo):
        pass

    assert Plain.__slots_schema__ == Zoo.__slots_schema__
    assert Plain.__slots_schema__ is not Zoo.__slots_schema__

    class Again(Zoo):
        size = uses()  # annotated only in a base: a slot again, with the inherited hint

    assert Again.__slots_schema__["size"] is int


def test_root_classes_declare_no_slots():
    class Free(metaclass=StrategyMeta):
        thing: int = uses()

    assert Free.__slots_schema__ == {} and not hasattr(Free, "with_thing")
    assert Strategy.describe() == "Strategy\n  (no slots)"
    assert NoDoc.describe() == "NoDoc\n  (no slots)"


def test_unresolvable_annotation_falls_back_to_own_raw_annotations():
    class Broken(Zoo):
        ghost: "DoesNotExist" = uses()

    assert Broken.__slots_schema__["ghost"] == "DoesNotExist"
    assert "animal" in Broken.__slots_schema__  # inherited slots still merge
    assert Broken().with_ghost(object()).ghost is not None


def test_class_keywords_are_refused():
    with pytest.raises(TypeError):
        class Keyed(Strategy, flavour=1):
            pass


def test_describe_lines():
    assert Zoo.describe() == (
        "Zoo\n"
        "  animal: __main__.Animal | None - Optional animal of type __main__.Animal | None\n"
        "  keeper: Optional - Who feeds them\n"
        "  tags: list - Optional tags of type list"
    ).replace("__main__", __name__)
    assert Zoo().describe() == Zoo.describe()


def test_run_passes_state_and_context():
    zoo = Zoo()
    assert zoo.run("question?") == {"response": "ok"}
    call = zoo.build().invocations[-1]
    assert list(call) == ["initial_state", "context"]
    assert call["context"] == {"top_k": 5, "threshold": None}
    assert call["initial_state"].user_query == "question?"
    assert call["initial_state"].query_filter is None


def test_arun_splits_keywords_between_state_and_context():
    zoo = Zoo()
    asyncio.run(zoo.arun("q", 3, query_filter={"lang": "en"}, threshold=0.5, mode="fast"))
    call = zoo.build().invocations[-1]
    assert list(call["context"].items()) == [("top_k", 3), ("threshold", 0.5), ("mode", "fast")]
    assert call["initial_state"].query_filter == {"lang": "en"}


def test_run_refused_inside_a_running_loop_before_building():
    zoo = Zoo()

    async def inside():
        zoo.run("q")

    with pytest.raises(SyncCallInEventLoopError) as err:
        asyncio.run(inside())
    assert err.value.message == "run() cannot be called inside a running event loop. Use arun() instead."
    assert zoo.builds == 0


def test_arun_is_a_coroutine_function_that_does_nothing_until_awaited():
    zoo = Zoo()
    assert inspect.iscoroutinefunction(Strategy.arun) and inspect.iscoroutinefunction(zoo.arun)
    coro = zoo.arun("q")
    assert zoo.builds == 0
    coro.close()


def test_build_caches_and_refuses_none():
    zoo = Zoo()
    assert zoo.build() is zoo.build() and zoo.builds == 1

    class Empty(Strategy):
        def _build_pipeline(self):
            return None

    with pytest.raises(RAGNotImplementedError) as err:
        Empty().build()
    assert err.value.message == (
        "`_build_pipeline()` returned no pipeline. Return a Pipeline from `_build_pipeline()` and retry."
    )

    class Falsy(Strategy):
        def _build_pipeline(self):
            return []

    falsy = Falsy()
    assert falsy.build() is falsy.build()


def test_base_build_pipeline_is_abstract_and_raises():
    with pytest.raises(TypeError):
        Strategy()

    class Calls(Strategy):
        def _build_pipeline(self):
            return super()._build_pipeline()

    with pytest.raises(RAGNotImplementedError) as err:
        Calls().build()
    assert err.value.message == (
        "`_build_pipeline()` is not implemented. Implement it in the strategy subclass and retry."
    )


@pytest.mark.parametrize(
    "cls, name, description, expected",
    [
        (NoDoc, "", "", {"name": "NoDoc", "description": ""}),
        (Zoo, "", "", {"name": "Zoo", "description": "Zoo strategy."}),
        (Zoo, "mine", "does things", {"name": "mine", "description": "does things"}),
    ],
)
def test_as_tool(cls, name, description, expected):
    strategy = cls()
    assert strategy.as_tool(name, description) == ("tool", expected)


@pytest.mark.parametrize(
    "skip, action, missing",
    [
        (True, lambda s: s.build(), "'_pipeline'"),
        (True, lambda s: s.with_animal(None), "'_slots'"),
        (True, lambda s: s.animal, "'animal'"),
        (False, lambda s: s.with_unknown, "'with_unknown'"),
    ],
)
def test_missing_attributes(skip, action, missing):
    class Skips(Zoo):
        def __init__(self):
            if not skip:
                super().__init__()

    with pytest.raises(AttributeError) as err:
        action(Skips())
    assert str(err.value) == f"Strategy has no attribute {missing}. Check the attribute name and retry."


def test_getattr_binds_a_builder_that_ordinary_lookup_missed():
    class Tricky(Zoo):
        pass

    class HiddenBuilder:
        # A non-descriptor class attribute found only through the type, as __getattr__ looks it up.
        def __get__(self, obj, cls):
            if obj is None:
                return lambda value: ("bound", value)
            raise AttributeError("with_tags")

    Tricky.with_tags = HiddenBuilder()
    strategy = Tricky()
    assert strategy.with_tags() == ("bound", strategy)


def test_concurrent_aruns_build_once():
    zoo = Zoo()

    async def many():
        return await asyncio.gather(*(zoo.arun(f"q{i}") for i in range(5)))

    assert asyncio.run(many()) == [{"response": "ok"}] * 5
    assert zoo.builds == 1


def test_builders_read_the_module_type_test_at_call_time(monkeypatch):
    import sys

    module = sys.modules["orvo_rag.core.strategy"]
    seen = []

    def permissive(value, hint):
        seen.append((value, hint))
        return True

    monkeypatch.setattr(module, "_check_slot_type", permissive)
    zoo = Zoo().with_animal("anything")
    assert zoo.animal == "anything" and seen == [("anything", Animal | None)]


class Tracked(Strategy):
    def _build_pipeline(self):
        return RecordingPipeline()


def _shadowing_build(strategy):
    pipeline = RecordingPipeline()
    strategy.build = lambda: pipeline
    return pipeline


def _getattribute_override(strategy):
    pipeline = RecordingPipeline()

    def __getattribute__(self, name):
        return pipeline if name == "_pipeline" else object.__getattribute__(self, name)

    type(strategy).__getattribute__ = __getattribute__
    return pipeline


def _getattr_supplies_missing(strategy):
    pipeline = RecordingPipeline()
    del strategy._pipeline
    type(strategy).__getattr__ = lambda self, name: pipeline if name == "_pipeline" else None
    return pipeline


def _pipeline_property(strategy):
    pipeline = RecordingPipeline()
    type(strategy)._pipeline = property(lambda self: pipeline, lambda self, value: None)
    return pipeline


def _build_override(strategy):
    pipeline = RecordingPipeline()
    type(strategy).build = lambda self: pipeline
    return pipeline


@pytest.mark.parametrize(
    "override",
    [_shadowing_build, _getattribute_override, _getattr_supplies_missing, _pipeline_property, _build_override],
)
def test_build_and_arun_follow_python_attribute_lookup(override):
    # Each case changes what `self._pipeline` or `self.build` finds after the class has already been read
    # from, so a kept answer about the class must give way to the changed one.
    cls = type("Sub", (Tracked,), {})
    strategy = cls()
    assert asyncio.run(strategy.arun("warm")) == {"response": "ok"}
    pipeline = override(strategy)
    assert strategy.build() is pipeline
    asyncio.run(strategy.arun("q"))
    assert pipeline.invocations[-1]["initial_state"].user_query == "q"


def test_getattr_hook_rebound_while_the_lookup_runs_is_the_one_chosen_before():
    # As the host's dispatch does: the `__getattr__` taken before the lookup is called for its miss, even when
    # a property the lookup runs replaces it on the class and then misses.
    class Rebinding(Tracked):
        def __getattr__(self, name):
            return ("first", name)

        @property
        def _pipeline(self):
            type(self).__getattr__ = lambda self, name: ("second", name)
            raise AttributeError("_pipeline")

        @_pipeline.setter
        def _pipeline(self, value):
            pass

    assert Rebinding().build() == ("first", "_pipeline")
    assert Rebinding().build() == ("second", "_pipeline")


def _build_while_a_key_reassigns_bases():
    # A str-subclass key in the class body hashes as "__getattribute__": looking that name up along the MRO
    # compares with it, and its `__eq__` gives the class new bases, which frees the MRO being walked.
    armed, keep = [False], []

    class Key(str):
        def __hash__(self):
            return hash("__getattribute__")

        def __eq__(self, other):
            if armed[0]:
                armed[0] = False
                n = len(C.__mro__)
                C.__bases__ = (Alt,)
                keep.append(tuple(["not a class"] * n))  # reuses the freed tuple's memory
            return False

    class Alt(Strategy):
        def _build_pipeline(self):
            return "alt"

    class C(Strategy):
        locals()[Key("hostile")] = 1

        def _build_pipeline(self):
            return "c"

    strategy = C()
    armed[0] = True
    return Strategy.build(strategy), [cls.__name__ for cls in C.__mro__[:2]]


def test_bases_reassigned_while_the_class_is_looked_up():
    assert run_isolated(_build_while_a_key_reassigns_bases) == ("c", ["C", "Alt"])
