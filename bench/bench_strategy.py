"""Strategy framework and `query`: orvo_rag against idiomatic pure-Python versions of the same methods.

Run by hand: `.venv/bin/python bench/bench_strategy.py`.
Ratios are Python time / orvo_rag time (above 1: orvo_rag is faster).
"""

import asyncio
import sys
import types
from abc import ABC, ABCMeta, abstractmethod
from pathlib import Path
from typing import Any, Union, get_args, get_origin, get_type_hints

sys.path.insert(0, str(Path(__file__).parent))

from harness import compare  # noqa: E402

import orvo_rag  # noqa: E402
from orvo_rag.constants import StateKeys  # noqa: E402
from orvo_rag.core import Strategy, StrategyState, uses  # noqa: E402
from orvo_rag.core.uses import _UsesSentinel  # noqa: E402


# --- the pure-Python strategy framework, written the idiomatic way -------------------------------------


def _check_slot_type(value, hint):
    origin = get_origin(hint)
    if origin is Union or isinstance(hint, types.UnionType):
        return any(_check_slot_type(value, member) for member in get_args(hint))
    if origin is not None:
        return isinstance(value, origin)
    if not isinstance(hint, type):
        return True
    return isinstance(value, hint)


class PyStrategyMeta(ABCMeta):
    def __new__(mcs, name, bases, namespace):
        cls = super().__new__(mcs, name, bases, namespace)
        if not any(isinstance(base, PyStrategyMeta) for base in bases):
            cls.__slots_schema__, cls.__slot_sentinels__ = {}, {}
            return cls
        schema, sentinels = {}, {}
        for base in bases:
            if isinstance(base, PyStrategyMeta):
                schema.update(getattr(base, "__slots_schema__", {}))
                sentinels.update(getattr(base, "__slot_sentinels__", {}))
        try:
            hints = get_type_hints(cls, localns=namespace)
        except Exception:
            hints = namespace.get("__annotations__", {})
        for slot, hint in hints.items():
            value = namespace.get(slot)
            if isinstance(value, _UsesSentinel):
                schema[slot], sentinels[slot] = hint, value
                mcs._generate_with_method(cls, slot, hint)
        cls.__slots_schema__, cls.__slot_sentinels__ = schema, sentinels
        return cls

    @staticmethod
    def _generate_with_method(strategy_class, slot_name, slot_type):
        def with_method(self, value):
            if value is not None and not _check_slot_type(value, slot_type):
                type_str = getattr(slot_type, "__name__", None) or str(slot_type)
                raise TypeError(f"Invalid value for slot '{slot_name}'. Pass a {type_str} and retry.")
            self._slots[slot_name] = value
            self._pipeline = None
            return self

        with_method.__name__ = f"with_{slot_name}"
        with_method.__doc__ = f"Set {slot_name}'s value."
        setattr(strategy_class, with_method.__name__, with_method)

        def getter(self):
            return self._slots.get(slot_name)

        setattr(strategy_class, slot_name, property(getter))


class PyStrategy(ABC, metaclass=PyStrategyMeta):
    def __init__(self):
        self._pipeline = None
        self._slots = {}
        for key in type(self).__slots_schema__:
            self._slots[key] = None

    def __getattr__(self, name):
        if name.startswith("with_") and name[5:] in type(self).__slots_schema__:
            attr = getattr(type(self), name, None)
            if callable(attr):
                return attr.__get__(self, type(self))
        raise AttributeError(f"Strategy has no attribute {name!r}. Check the attribute name and retry.")

    async def arun(self, question, top_k=5, **kwargs):
        query_filter = kwargs.pop("query_filter", None)
        threshold = kwargs.pop("threshold", None)
        state = StrategyState(user_query=question, query_filter=query_filter)
        context = {"top_k": top_k, "threshold": threshold}
        context.update(kwargs)
        pipeline = self.build()
        return await pipeline.invoke(initial_state=state, context=context)

    def build(self):
        if self._pipeline is None:
            pipeline = self._build_pipeline()
            if pipeline is None:
                raise NotImplementedError("no pipeline")
            self._pipeline = pipeline
        return self._pipeline

    @classmethod
    def describe(cls):
        if not cls.__slots_schema__:
            return f"{cls.__name__}\n  (no slots)"
        lines = [cls.__name__]
        for name, hint in cls.__slots_schema__.items():
            type_str = hint.__name__ if hasattr(hint, "__name__") else str(hint)
            sentinel = cls.__slot_sentinels__.get(name)
            if sentinel is not None and sentinel.description is not None:
                desc = sentinel.description
            else:
                desc = f"Optional {name} of type {type_str}"
            lines.append(f"  {name}: {type_str} - {desc}")
        return "\n".join(lines)

    @abstractmethod
    def _build_pipeline(self):
        raise NotImplementedError


def _py_validate_query_inputs(question, datastore, lm_invoker, top_k):
    if not isinstance(question, str) or not question.strip():
        raise ValueError("question")
    if not isinstance(top_k, int) or top_k <= 0:
        raise ValueError("top_k")
    if not isinstance(datastore, TrivialStore):
        raise TypeError("datastore")
    if VECTOR.VECTOR not in datastore.registered_capabilities:
        raise ValueError(f"capability {datastore.registered_capabilities}")
    if not isinstance(lm_invoker, TrivialInvoker):
        raise TypeError("lm_invoker")


async def py_query(question, datastore, lm_invoker, top_k=5):
    _py_validate_query_inputs(question=question, datastore=datastore, lm_invoker=lm_invoker, top_k=top_k)
    retriever = TrivialRetriever(data_store=datastore)
    chunks = await retriever.retrieve(question, top_k=top_k)
    prompt_builder = TrivialPromptBuilder(system_template="", user_template="{context} {query}")
    processor = TrivialProcessor(prompt_builder=prompt_builder, lm_invoker=lm_invoker)
    synthesizer = TrivialSynthesizer.stuff(lm_request_processor=processor)
    response = await synthesizer.synthesize(query=question, chunks=chunks)
    return {StateKeys.RESPONSE: "" if response is None else str(response), StateKeys.CHUNKS: chunks}


# --- trivial components shared by both sides -------------------------------------------------------------


class Component:
    pass


VECTOR = types.SimpleNamespace(VECTOR="vector")


class TrivialPipeline:
    async def invoke(self, initial_state=None, context=None):
        return {"response": "ok"}


class TrivialStore:
    registered_capabilities = ("vector",)


class TrivialInvoker:
    pass


class TrivialRetriever:
    def __init__(self, data_store):
        self.data_store = data_store

    async def retrieve(self, question, top_k):
        return []


class TrivialPromptBuilder:
    def __init__(self, system_template, user_template):
        pass


class TrivialProcessor:
    def __init__(self, prompt_builder, lm_invoker):
        pass


class TrivialSynthesizer:
    @classmethod
    def stuff(cls, lm_request_processor):
        return cls()

    async def synthesize(self, query, chunks):
        return "answer"


def strategy_pair():
    class OrvoBench(Strategy):
        retriever: Component | None = uses()
        reranker: Component | None = uses(description="Reorders chunks")
        synthesizer: Component | None = uses()

        def _build_pipeline(self):
            return TrivialPipeline()

    class PyBench(PyStrategy):
        retriever: Component | None = uses()
        reranker: Component | None = uses(description="Reorders chunks")
        synthesizer: Component | None = uses()

        def _build_pipeline(self):
            return TrivialPipeline()

    return OrvoBench, PyBench


def patch_query_components():
    module = sys.modules["orvo_rag.query"]
    module.BaseDataStore = TrivialStore
    module.BaseLMInvoker = TrivialInvoker
    module.CapabilityType = VECTOR
    module.VectorRetriever = TrivialRetriever
    module.PromptBuilder = TrivialPromptBuilder
    module.LMRequestProcessor = TrivialProcessor
    module.ResponseSynthesizer = TrivialSynthesizer


def awaited_many(make_coro, count=200):
    loop = asyncio.new_event_loop()

    async def many():
        for _ in range(count):
            await make_coro()

    def run():
        loop.run_until_complete(many())

    return run, count


def main():
    OrvoBench, PyBench = strategy_pair()
    orvo, python = OrvoBench(), PyBench()
    component = Component()
    orvo.build(), python.build()
    patch_query_components()
    store, invoker = TrivialStore(), TrivialInvoker()

    orvo_arun, n = awaited_many(lambda: orvo.arun("question", 3, threshold=0.2))
    python_arun, _ = awaited_many(lambda: python.arun("question", 3, threshold=0.2))
    orvo_query, _ = awaited_many(lambda: orvo_rag.query("question", store, invoker, top_k=3))
    python_query, _ = awaited_many(lambda: py_query("question", store, invoker, top_k=3))

    rows = compare(
        [
            ("with_<slot> (A | None)", lambda: orvo.with_reranker(component), lambda: python.with_reranker(component), 1.5),
            # The bound methods themselves: a lambda around each call would dilute the difference.
            ("build() cached", orvo.build, python.build, 0.8),
            ("describe()", OrvoBench.describe, PyBench.describe, 1.5),
            (f"arun() x{n}", orvo_arun, python_arun, 0.9),
            (f"query() x{n}", orvo_query, python_query, 0.85),
        ]
    )
    return rows


if __name__ == "__main__":
    main()
