"""The pass-through step error handler, alone and inside a running pipeline."""

import asyncio
import importlib
import inspect
from typing import Any

import pytest
from langgraph.runtime import Runtime

from orvo_core.exceptions import BaseError
from orvo_pipeline.alias import PipelineState
from orvo_pipeline.exceptions import PipelineRuntimeError
from orvo_pipeline.pipeline import Pipeline
from orvo_pipeline.steps import transform
from orvo_pipeline.steps.step_error_handler import RaiseStepErrorHandler
from orvo_pipeline.utils.error_handling import ErrorContext
from orvo_rag.error_handler import PassThroughBaseErrorHandler
from orvo_rag.exceptions import (
    RAGNotImplementedError,
    RAGRuntimeError,
    RAGTypeError,
    RAGValueError,
    SyncCallInEventLoopError,
)

handler_module = importlib.import_module("orvo_rag.error_handler")


class SiblingError(BaseError):
    """A coded error of another package: a BaseError that is not a BaseRAGError."""

    code = "ORVO-SIBLING"
    default_message = "A sibling failed."


PASSED_THROUGH = [
    RAGValueError("Bad value."),
    RAGTypeError("Bad type."),
    RAGRuntimeError(),
    RAGNotImplementedError(),
    SyncCallInEventLoopError(),
    SiblingError("From a sibling package."),
    PipelineRuntimeError("Already wrapped."),
]


def error_context(error, state):
    return ErrorContext(step_name="check", step_kind="transform", error=error, state=state)


def run_failing_step(error, handler):
    """Runs a one-step pipeline whose transform raises `error`; returns what `invoke` raised."""

    def fail(data):
        raise error

    pipeline = Pipeline(steps=[transform(operation=fail, input_states=["user_query"], output_state="x", name="check",
                                         error_handler=handler)])
    with pytest.raises(BaseException) as caught:
        asyncio.run(pipeline.invoke({"user_query": "q"}, context={"top_k": 3}))
    return caught.value


# --- the class ------------------------------------------------------------------------------------


def test_module_names_in_import_order():
    names = [name for name in vars(handler_module) if not name.startswith("__")]
    assert names == ["Any", "BaseError", "PipelineState", "RaiseStepErrorHandler", "ErrorContext", "Runtime",
                     "PassThroughBaseErrorHandler"]
    assert not hasattr(handler_module, "__all__")


def test_class_shape():
    assert PassThroughBaseErrorHandler.__bases__ == (RaiseStepErrorHandler,)
    assert PassThroughBaseErrorHandler.__module__ == "orvo_rag.error_handler"
    assert PassThroughBaseErrorHandler.__doc__
    own = [name for name in vars(PassThroughBaseErrorHandler) if not name.startswith("__")]
    assert own == ["_handle"]
    assert "__init__" not in vars(PassThroughBaseErrorHandler)


def test_handle_signature_and_evaluated_annotations():
    handle = PassThroughBaseErrorHandler._handle
    assert not inspect.iscoroutinefunction(handle)
    assert list(inspect.signature(handle).parameters) == ["self", "error", "state", "runtime", "context"]
    assert all(p.default is inspect.Parameter.empty for p in inspect.signature(handle).parameters.values())
    assert handle.__annotations__ == {
        "error": BaseException,
        "state": PipelineState,
        "runtime": Runtime,
        "context": ErrorContext,
        "return": dict[str, Any] | None,
    }


# --- called directly --------------------------------------------------------------------------------


@pytest.mark.parametrize("error", PASSED_THROUGH, ids=lambda e: type(e).__name__)
def test_base_errors_are_raised_again_unchanged(error):
    state = {"user_query": "q"}
    code, message, debug_info = error.code, error.message, error.debug_info
    with pytest.raises(BaseError) as caught:
        PassThroughBaseErrorHandler()._handle(error, state, Runtime(context={}), error_context(error, state))
    assert caught.value is error
    assert (error.code, error.message, error.debug_info) == (code, message, debug_info)


@pytest.mark.parametrize("error", [ValueError("plain"), KeyError("k"), RuntimeError("r")], ids=lambda e: type(e).__name__)
def test_other_errors_get_the_default_handling(error):
    state = {"user_query": "q"}
    with pytest.raises(PipelineRuntimeError) as caught:
        PassThroughBaseErrorHandler()._handle(error, state, Runtime(context={}), error_context(error, state))
    assert caught.value.__cause__ is error


def test_arguments_reach_the_base_handler_by_position(monkeypatch):
    received = []

    def base_handle(self, *args, **kwargs):
        received.append((self, args, kwargs))
        return {"recovered": True}

    monkeypatch.setattr(RaiseStepErrorHandler, "_handle", base_handle)
    handler = PassThroughBaseErrorHandler()
    error, state, runtime = ValueError("plain"), {"user_query": "q"}, Runtime(context={"top_k": 3})
    context = error_context(error, state)
    assert handler._handle(error, state, runtime, context) == {"recovered": True}
    assert len(received) == 1
    self, args, kwargs = received[0]
    assert self is handler and kwargs == {}
    assert all(a is b for a, b in zip(args, (error, state, runtime, context), strict=True))


def test_super_follows_the_instance_mro():
    calls = []

    class Recovering(RaiseStepErrorHandler):
        def _handle(self, error, state, runtime, context):
            calls.append("Recovering")
            return {"recovered": str(error)}

    class Combined(PassThroughBaseErrorHandler, Recovering):
        pass

    # Like zero-argument super(): the next class after PassThroughBaseErrorHandler in Combined's MRO.
    assert Combined()._handle(ValueError("v"), {}, Runtime(context={}), None) == {"recovered": "v"}
    assert calls == ["Recovering"]


# --- inside a pipeline ------------------------------------------------------------------------------


@pytest.mark.parametrize("error", PASSED_THROUGH, ids=lambda e: type(e).__name__)
def test_coded_errors_reach_the_caller_of_invoke_unchanged(error):
    assert run_failing_step(error, PassThroughBaseErrorHandler()) is error


def test_rag_value_error_example():
    error = RAGValueError("Invalid `question`. Pass a non-empty string and retry.")
    raised = run_failing_step(error, PassThroughBaseErrorHandler())
    assert raised is error
    assert raised.code == "ORVO-RAG-VALIDATION"


def test_without_the_handler_coded_errors_are_wrapped():
    error = RAGValueError("Bad value.")
    raised = run_failing_step(error, None)
    assert type(raised) is PipelineRuntimeError
    assert raised.__cause__ is error


def test_plain_error_is_handed_to_the_base_handler_with_the_same_arguments(monkeypatch):
    seen = {}
    base_handle = RaiseStepErrorHandler._handle

    class Observed(PassThroughBaseErrorHandler):
        def _handle(self, error, state, runtime, context):
            seen["handler"] = (error, state, runtime, context)
            return super()._handle(error, state, runtime, context)

    def observed_base(self, error, state, runtime, context):
        seen["base"] = (error, state, runtime, context)
        return base_handle(self, error, state, runtime, context)

    monkeypatch.setattr(RaiseStepErrorHandler, "_handle", observed_base)
    error = ValueError("plain")
    raised = run_failing_step(error, Observed())

    assert all(a is b for a, b in zip(seen["handler"], seen["base"], strict=True))
    got_error, state, runtime, context = seen["base"]
    assert got_error is error
    assert state["user_query"] == "q"
    assert isinstance(runtime, Runtime) and runtime.context == {"top_k": 3}
    assert context.step_name == "check" and context.error is error
    assert type(raised) is PipelineRuntimeError
    assert raised.__cause__ is error
