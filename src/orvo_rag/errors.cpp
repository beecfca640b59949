// The cold paths of the coded errors: building the exception, its DebugInfo and its cause.
#include "orvo_rag/errors.h"

#include <cstdarg>

namespace orvo_rag {

using namespace rt;

void raise_coded(const Args& call, PyObject* error_class, std::string_view message) {
    raise(call.global(error_class), {text(message)});
}

void raise_coded(const Args& call, PyObject* error_class, const Obj& message) {
    raise(call.global(error_class), {message});
}

void raise_formatted(const Args& call, PyObject* error_class, const char* format, ...) {
    va_list values;
    va_start(values, format);
    PyObject* message = PyUnicode_FromFormatV(format, values);
    va_end(values);
    raise_coded(call, error_class, Obj::steal(message));
}

void raise_wrapped(const Args& call, PyObject* error_class, std::string_view message, const Error& cause) {
    // All of it runs in the handler of `cause`: an error of the lookups, of `str(cause)` or of the constructors
    // has it as its context, as in an `except` block.
    Handling handling(cause);
    Obj cls = call.global(error_class);
    Obj caught = Obj::borrow(cause.exception());
    Obj debug_info =
        rt::call(call.global("DebugInfo"_g), {},
                 Kwargs{"class_name"_kw(cls.attr("__name__"_id)), "error_type"_kw(type_of(caught).attr("__name__"_id)),
                        "original_message"_kw(Obj::steal(PyObject_Str(caught.get())))});
    raise_from(rt::call(cls, {text(message)}, Kwargs{"debug_info"_kw(debug_info)}), cause);
}

}  // namespace orvo_rag
