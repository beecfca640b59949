// Body of `orvo_rag.exceptions`: the package's coded errors.
#include "orvo_rag/modules.h"
#include "runtime/classes.h"

namespace orvo_rag::exceptions {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Typed errors raised by orvo-rag.

Every error derives from the core package's `BaseError`, so callers can tell the package's errors apart
by class and by a stable `code`; every concrete error also derives from the built-in exception it
replaces, so existing handlers for ValueError, TypeError, RuntimeError and NotImplementedError keep
catching it.

References:
    NONE
)";

constexpr const char* base_doc = R"(Base class of every error raised by orvo-rag.

Attributes:
    code (str | None): Stable error code, defined by each concrete subclass.
    default_message (str | None): Message used when none is given.
    message (str): Message of this error.
    debug_info (DebugInfo): Structured internal detail about the error.
)";

// Each field is one row of class data: the Python class name, its docstring, and the text of the
// `code` and `default_message` class attributes. All rows below use string literals.
struct Coded {
    const char* name;
    const char* doc;
    const char* code;
    const char* default_message;
};

// The class body sets only `code` and `default_message`; every other attribute comes from `bases`.
// The order of `bases` sets the MRO, so the first base is searched first.
Obj coded_error(const Obj& module, const Coded& error, std::vector<Obj> bases) {
    return make_class(module, {.name = error.name,
                               .doc = error.doc,
                               .bases = std::move(bases),
                               .body = {{"code", text(error.code)}, {"default_message", text(error.default_message)}}});
}

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "orvo_core.exceptions", {"BaseError"});

    // This has the effect of writing `class BaseRAGError(BaseError, abstract=True)`. It defines no
    // `code` or `default_message` of its own.
    Obj base = make_class(module, {.name = "BaseRAGError",
                                   .doc = base_doc,
                                   .bases = {module.attr("BaseError")},
                                   .keywords = {{"abstract"_id, boolean(true)}}});
    set_global(module, "BaseRAGError", base);

    // Wraps a built-in exception type as a borrowed reference, because the interpreter owns these
    // type objects.
    auto builtin = [](PyObject* cls) { return Obj::borrow(cls); };
    Obj not_implemented =
        coded_error(module,
                    {"RAGNotImplementedError", "Raised when a RAG operation is not supported by the selected strategy.",
                     "ORVO-RAG-NOT-IMPLEMENTED",
                     "This RAG operation is not supported by the selected strategy. Use a strategy that supports it."},
                    {base, builtin(PyExc_NotImplementedError)});
    set_global(module, "RAGNotImplementedError", not_implemented);

    // Kept in a local because `SyncCallInEventLoopError` below uses it as its only base.
    Obj runtime =
        coded_error(module,
                    {"RAGRuntimeError", "Raised when the RAG pipeline cannot run or go on.", "ORVO-RAG-RUNTIME",
                     "The RAG pipeline failed to run. Check the pipeline configuration and inputs, then try again."},
                    {base, builtin(PyExc_RuntimeError)});
    set_global(module, "RAGRuntimeError", runtime);

    set_global(
        module, "RAGTypeError",
        coded_error(module,
                    {"RAGTypeError", "Raised when a RAG component or argument has the wrong type.", "ORVO-RAG-TYPE",
                     "A RAG component received a value of the wrong type. Check the argument types and try "
                     "again."},
                    {base, builtin(PyExc_TypeError)}));

    // The code is "ORVO-RAG-VALIDATION", not a form of the class name. Callers that match on
    // `code` need this exact string.
    set_global(module, "RAGValueError",
               coded_error(module,
                           {"RAGValueError", "Raised when a RAG request or configuration value is invalid.",
                            "ORVO-RAG-VALIDATION",
                            "The RAG request or configuration is invalid. Check the provided values and try again."},
                           {base, builtin(PyExc_ValueError)}));

    // With `RAGRuntimeError` as its only base, this class also is a `BaseRAGError` and a
    // `RuntimeError`, so `except RAGRuntimeError` catches it. Its own `code`,
    // "ORVO-RAG-SYNC-IN-LOOP", shadows the inherited "ORVO-RAG-RUNTIME".
    set_global(
        module, "SyncCallInEventLoopError",
        coded_error(
            module,
            {"SyncCallInEventLoopError", "Raised when a synchronous entry point is called inside a running event loop.",
             "ORVO-RAG-SYNC-IN-LOOP", "run() cannot be called inside a running event loop. Use arun() instead."},
            {runtime}));
}

}  // namespace orvo_rag::exceptions
