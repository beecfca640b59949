"""CompositeStrategy: the sealed build hook and validate-then-compose."""

import inspect
import sys

import pytest

from orvo_rag.core import CompositeStrategy
from orvo_rag.exceptions import RAGNotImplementedError, RAGTypeError

SEALED = (
    "A composite strategy must not override `_build_pipeline()`. Remove the override and use the composite "
    "strategy's own pipeline hook instead."
)


class Counting(CompositeStrategy):
    def __init__(self, fail=False, result="pipeline"):
        super().__init__()
        self.calls = []
        self.fail = fail
        self.result = result

    def _validate_branches(self):
        self.calls.append("validate")
        if self.fail:
            raise RAGTypeError("bad branches")

    def _build_composite_pipeline(self):
        self.calls.append("compose")
        return self.result


@pytest.mark.parametrize("override", [lambda self: None, None, property(lambda self: 1)])
@pytest.mark.parametrize("base", [CompositeStrategy, Counting])
def test_overriding_the_sealed_hook_fails_at_class_creation(base, override):
    namespace = {}
    with pytest.raises(RAGTypeError) as err:
        exec("class Sneaky(base):\n    _build_pipeline = override\n", {"base": base, "override": override}, namespace)
    assert err.value.message == SEALED
    assert isinstance(err.value, TypeError)
    assert "Sneaky" not in namespace


def test_inherited_or_later_override_is_not_refused():
    class Mixin:
        def _build_pipeline(self):
            return "mixin"

    class Mixed(Mixin, Counting):
        pass

    assert Mixed().build() == "mixin"


def test_validate_then_compose_once_per_configuration():
    strategy = Counting()
    assert strategy.build() == "pipeline"
    assert strategy.build() == "pipeline"
    assert strategy.calls == ["validate", "compose"]


def test_failed_validation_composes_nothing_and_caches_nothing():
    strategy = Counting(fail=True)
    for _ in range(2):
        with pytest.raises(RAGTypeError):
            strategy.build()
    assert strategy.calls == ["validate", "validate"]


def test_compose_returning_none_is_the_no_pipeline_error():
    with pytest.raises(RAGNotImplementedError) as err:
        Counting(result=None).build()
    assert "returned no pipeline" in err.value.message


def test_abstract_hooks():
    class OnlyValidate(CompositeStrategy):
        def _validate_branches(self):
            pass

    with pytest.raises(TypeError, match="_build_composite_pipeline"):
        OnlyValidate()
    with pytest.raises(TypeError):
        CompositeStrategy()

    class Lazy(Counting):
        def _validate_branches(self):
            return super(Counting, self)._validate_branches()

    with pytest.raises(RAGNotImplementedError) as err:
        Lazy().build()
    assert err.value.message == RAGNotImplementedError.default_message


def test_class_shape():
    assert CompositeStrategy.__abstractmethods__ == frozenset({"_validate_branches", "_build_composite_pipeline"})
    assert CompositeStrategy._build_pipeline.__annotations__ == {"return": "'Pipeline'"}
    assert CompositeStrategy._build_composite_pipeline.__annotations__ == {"return": "'Pipeline'"}
    assert CompositeStrategy._validate_branches.__annotations__ == {"return": "None"}
    init_subclass = inspect.getattr_static(CompositeStrategy, "__init_subclass__")
    assert isinstance(init_subclass, classmethod)
    module = sys.modules["orvo_rag.core.composite_strategy"]
    assert not hasattr(module, "__all__")
    assert module.TYPE_CHECKING is False


def test_class_keywords_reach_the_next_init_subclass():
    with pytest.raises(TypeError):
        class Keyed(Counting, colour="red"):
            pass
