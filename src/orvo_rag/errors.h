// Raising the package's coded errors from C++: one way, with the message written once at the call site.
#pragma once

#include "runtime/function.h"

#include <string_view>

namespace orvo_rag {

// Raises `error_class` (a global of the calling function's module, e.g. "RAGTypeError"_id) with `message`.
[[noreturn]] void raise_coded(const rt::Args& call, PyObject* error_class, std::string_view message);
// The same with a message already made as a Python str (one that holds text from Python objects).
[[noreturn]] void raise_coded(const rt::Args& call, PyObject* error_class, const rt::Obj& message);
// The same with a message made by PyUnicode_FromFormat from `format` (`%U` for a str, `%R` for a repr): text
// that comes from Python objects stays a Python str, as an f-string keeps it, even text that has no UTF-8 form.
[[noreturn]] void raise_formatted(const rt::Args& call, PyObject* error_class, const char* format, ...);

// Raises `error_class` with `message` and a DebugInfo describing `cause`, chained to it
// (`raise error_class(message, debug_info=...) from cause`). `DebugInfo` is read from the caller's globals.
[[noreturn]] void raise_wrapped(const rt::Args& call, PyObject* error_class, std::string_view message,
                                const rt::Error& cause);

}  // namespace orvo_rag
