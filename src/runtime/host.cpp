// The host's objects the runtime reads, imported in one place when the extension module loads.
#include "runtime/host.h"

namespace rt {

const HostObjects* host_objects = nullptr;

namespace {

// The hint of an unknown keyword comes from a private module of the host's tracebacks: its absence only
// loses the hint.
Obj optional_suggestions() {
    try {
        return import("_suggestions").attr("_generate_suggestions"_id);
    } catch (const Error&) {
        return {};
    }
}

}  // namespace

void load_host_objects() {
    if (host_objects) return;
    Obj inspect = import("inspect");
    Obj parameter = inspect.attr("Parameter"_id);
    // Made in full before it is published: a failed import leaves nothing behind, and the next load tries
    // again.
    HostObjects loaded{
        .builtins = Obj::borrow(PyModule_GetDict(import("builtins").get())),
        .inspect = inspect,
        .parameter = parameter,
        .parameter_empty = parameter.attr("empty"_id),
        .positional_or_keyword = parameter.attr("POSITIONAL_OR_KEYWORD"_id),
        .keyword_only = parameter.attr("KEYWORD_ONLY"_id),
        .var_keyword = parameter.attr("VAR_KEYWORD"_id),
        .signature = inspect.attr("Signature"_id),
        .coroutine_mark = inspect.attr("_is_coroutine_mark"_id),
        .abstractmethod = import("abc").attr("abstractmethod"_id),
        .generate_suggestions = optional_suggestions(),
    };
    host_objects = new HostObjects(std::move(loaded));  // never deleted: no destructor runs after finalisation
}

}  // namespace rt
