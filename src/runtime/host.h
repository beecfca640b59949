// What the runtime takes from the host's own modules, imported once when the extension module loads.
//
// Nothing is imported lazily from a call: during interpreter shutdown `sys.meta_path` is None and every
// import fails, yet a `__del__` may still call a native function or drive a native coroutine; and a
// function-local static that runs Python code can deadlock on its guard (see py.cpp).
#pragma once

#include "runtime/py.h"

namespace rt {

// Held for the life of the process: the one instance is deliberately never deleted, so no reference is
// released after finalisation.
struct HostObjects {
    Obj builtins;   // the builtins module's dict, where a global that no module binds is found
    Obj inspect;    // the module: `inspect.isawaitable` is read from it at each use, so a patch of it applies
    Obj parameter;  // inspect.Parameter, its `empty` and the kinds of native parameters
    Obj parameter_empty;
    Obj positional_or_keyword;
    Obj keyword_only;
    Obj var_keyword;
    Obj signature;       // inspect.Signature
    Obj coroutine_mark;  // inspect._is_coroutine_mark, what a coroutine function answers to
    Obj abstractmethod;
    Obj generate_suggestions;  // _suggestions._generate_suggestions, or null on a host without it
};

// Imports what `host()` gives; idempotent. The extension module's create slot calls it, before any module
// body runs.
void load_host_objects();

extern const HostObjects* host_objects;
inline const HostObjects& host() { return *host_objects; }

}  // namespace rt
