// Body of `orvo_rag.error_handler`: the step error handler that lets coded errors through unchanged.
#include "orvo_rag/modules.h"
#include "runtime/classes.h"
#include "runtime/function.h"

namespace orvo_rag::error_handler {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Step error handler that passes orvo errors through pipelines unchanged.

References:
    NONE
)";

constexpr const char* handler_doc = R"(Step error handler that re-raises every BaseError unchanged.

The pipeline package's default handler wraps every error a step raises into its own runtime error,
hiding the typed error and its stable `code`. This handler lets every error of the BaseError family
through as it is and leaves all other exceptions to the default handling.
)";

constexpr const char* handle_doc = R"(Re-raise a BaseError unchanged; defer anything else to the default handler.

Args:
    error (BaseException): The exception raised by the step.
    state (PipelineState): The pipeline state when the step failed.
    runtime (Runtime): The langgraph runtime of the run.
    context (ErrorContext): Where and how the step failed.

Returns:
    dict[str, Any] | None: What the default handler returns for errors outside the BaseError family.

Raises:
    BaseError: The very error received, when it belongs to the BaseError family.
)";

// These are five positional parameters, because the four after `self` are passed on unchanged to
// the base `_handle`.
const Signature handle_signature{{{"self"}, {"error"}, {"state"}, {"runtime"}, {"context"}}};

Obj handle(Args& a) {
    auto [self, error, state, runtime, context] = a.params<5>();
    // `BaseError` is read from the module globals that `from_import` filled at load. `isinstance`
    // matches every subclass, so the RAG errors, which derive from it through `BaseRAGError`, take
    // this branch.
    if (isinstance(error, a.global("BaseError"_g))) {
        // No new exception is created, so the caller sees the original class and its `code`.
        raise_exception(error);  // the same object, as `raise error` raises it
    }
    // `super(a)` resolves like a zero-argument `super()` in a Python method, reaching
    // `RaiseStepErrorHandler._handle` with the same four arguments. Whatever that handler returns
    // or raises passes through unchanged.
    return call(super(a).attr("_handle"_id), {error, state, runtime, context});
}

const FunctionSpec handle_spec{.name = "_handle", .signature = &handle_signature, .doc = handle_doc, .body = handle};

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    // All imports come first, because the annotations and the class base below read these names
    // back as module attributes.
    from_import(module, "typing", {"Any"});
    from_import(module, "orvo_core.exceptions", {"BaseError"});
    from_import(module, "orvo_pipeline.alias", {"PipelineState"});
    from_import(module, "orvo_pipeline.steps.step_error_handler", {"RaiseStepErrorHandler"});
    from_import(module, "orvo_pipeline.utils.error_handling", {"ErrorContext"});
    from_import(module, "langgraph.runtime", {"Runtime"});

    // Evaluated annotations: this module does not postpone them.
    Obj dict_of_any = Obj::steal(
        PyObject_GetItem(reinterpret_cast<PyObject*>(&PyDict_Type),
                         tuple({Obj::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type)), module.attr("Any")}).get()));
    Obj annotations = new_dict();
    dict_set(annotations, "error", Obj::borrow(PyExc_BaseException));
    dict_set(annotations, "state", module.attr("PipelineState"));
    dict_set(annotations, "runtime", module.attr("Runtime"));
    dict_set(annotations, "context", module.attr("ErrorContext"));
    // The return annotation joins the subscripted `dict[str, Any]` with None through the `|`
    // operator, matching the return type given in `handle_doc`.
    dict_set(annotations, "return", Obj::steal(PyNumber_Or(dict_of_any.get(), Py_None)));
    Member handle_method = Methods(module).method(handle_spec);
    set_annotations(handle_method.value, annotations);

    // `RaiseStepErrorHandler` is the only base, which is where `super()` in `handle` resolves. The
    // class overrides only `_handle` and inherits everything else.
    set_global(module, "PassThroughBaseErrorHandler",
               make_class(module, {.name = "PassThroughBaseErrorHandler",
                                   .doc = handler_doc,
                                   .bases = {module.attr("RaiseStepErrorHandler")},
                                   .body = {handle_method}}));
}

}  // namespace orvo_rag::error_handler
