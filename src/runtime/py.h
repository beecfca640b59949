// The house layer over the CPython API: owning references, captured errors, the boundary guard, call helpers.
//
// Rules every file of the package follows:
// - an owned reference is an `Obj`; a raw PyObject* is borrowed and short-lived;
// - a failing CPython call is turned into a thrown `Error` at once (`check`), which captures the raised
//   exception, so the error indicator is always clear while C++ code runs;
// - `guard` is the one place where C++ returns to the interpreter: it turns an `Error` back into the
//   raised exception and keeps every C++ exception from crossing into Python.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <array>
#include <atomic>
#include <concepts>
#include <cstddef>
#include <exception>
#include <initializer_list>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <utility>

// The module that the runtime's own types report (`type(f).__module__`), set by the build.
#ifndef RT_TYPE_MODULE
#define RT_TYPE_MODULE "rt"
#endif

namespace rt {

class Obj;

// Set once the interpreter begins to exit (by an exit hook the package registers when it loads), and never
// cleared. From then on the host may end a daemon thread that wakes inside a call (on 3.13, `pthread_exit`
// from the GIL's acquisition), with no thread state attached: glibc unwinds the thread's C++ frames with
// `abi::__forced_unwind`, and whatever their destructors do runs with nothing of Python at hand.
extern std::atomic<bool> interpreter_exiting;
// Registers the hook that sets it; once, when the package is first loaded.
void watch_interpreter_exit();

// Whether this thread may call the C API: false only on a thread the host is ending at exit. One load on
// every other path, the thread state asked only once exit has begun.
inline bool python_reachable() noexcept {
    if (!interpreter_exiting.load(std::memory_order_relaxed)) [[likely]]
        return true;
    return PyThreadState_GetUnchecked() != nullptr;
}

// A Python exception travelling through C++: the raised exception object, taken off the indicator.
class Error {
public:
    Error();  // captures the currently raised exception (there must be one)
    explicit Error(PyObject* exception) : exc_(exception) {}  // steals
    Error(const Error&);
    Error(Error&& other) noexcept : exc_(std::exchange(other.exc_, nullptr)) {}
    Error& operator=(const Error&) = delete;
    ~Error() noexcept(false);  // see ~Obj

    PyObject* exception() const { return exc_; }
    bool matches(PyObject* cls) const { return PyErr_GivenExceptionMatches(exc_, cls); }
    // What `except clause:` tests, for a clause read from user data (a module global): a class or a tuple of
    // classes deriving from BaseException, anything else refused with the interpreter's TypeError.
    bool caught_by(const Obj& clause) const;
    // Only the Exception family is handled by package code; CancelledError, GeneratorExit,
    // KeyboardInterrupt and SystemExit always travel on.
    bool is_exception() const { return matches(PyExc_Exception); }
    void restore();  // puts the exception back on the indicator, giving up ownership
    Obj take();

private:
    PyObject* exc_;
};

[[noreturn]] void throw_error();  // captures the raised exception and throws it

// Sets the raised exception aside while it lives and raises it again when it ends, whatever the code in
// between raised and did not clear: for code that must run with the indicator clear (a destructor or a
// finalizer that may run Python code) while an exception is pending.
class ErrorSetAside {
public:
    ErrorSetAside() : pending_(PyErr_GetRaisedException()) {}
    ErrorSetAside(const ErrorSetAside&) = delete;
    ErrorSetAside& operator=(const ErrorSetAside&) = delete;
    ~ErrorSetAside() noexcept(false) {  // see ~Obj
        if (python_reachable()) [[likely]]
            PyErr_SetRaisedException(pending_);
    }

private:
    PyObject* pending_;
};

// What Python's `except` block is to the code it runs, for the code a C++ `catch` block runs: while it
// lives, `error` is the handled exception (`sys.exception()`), so an error raised meanwhile takes it as
// its `__context__`.
class Handling {
public:
    explicit Handling(const Error& error) : previous_(PyErr_GetHandledException()) {
        PyErr_SetHandledException(error.exception());
    }
    Handling(const Handling&) = delete;
    Handling& operator=(const Handling&) = delete;
    ~Handling() noexcept(false) {  // see ~Obj
        if (!python_reachable()) [[unlikely]]
            return;
        PyErr_SetHandledException(previous_);
        Py_XDECREF(previous_);
    }

private:
    PyObject* previous_;
};

inline PyObject* check(PyObject* p) {
    if (!p) throw_error();
    return p;
}
inline int check(int rc) {
    if (rc < 0) throw_error();
    return rc;
}

// An owning strong reference.
class Obj {
public:
    Obj() = default;
    Obj(std::nullptr_t) {}
    Obj(const Obj& o) : p_(Py_XNewRef(o.p_)) {}
    Obj(Obj&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
    Obj& operator=(Obj o) noexcept {
        std::swap(p_, o.p_);
        return *this;
    }
    // On a thread the host is ending at exit, nothing: the host may be freeing everything meanwhile, and what
    // the frame held is left, as the host leaves what such a thread held. Not noexcept: the release may run a
    // `__del__` in which the host ends the thread, and that unwind must leave through here to the thread's
    // start (a noexcept function in its way calls std::terminate).
    ~Obj() noexcept(false) {
        if (p_ && python_reachable()) Py_DECREF(p_);
    }

    static Obj steal(PyObject* p) { return Obj(check(p), 0); }  // throws when p is null
    static Obj borrow(PyObject* p) { return Obj(Py_NewRef(check(p)), 0); }
    static Obj steal_or_null(PyObject* p) { return Obj(p, 0); }
    static Obj borrow_or_null(PyObject* p) { return Obj(Py_XNewRef(p), 0); }

    PyObject* get() const { return p_; }
    PyObject* release() { return std::exchange(p_, nullptr); }
    PyObject* new_ref() const { return Py_NewRef(p_); }
    explicit operator bool() const { return p_ != nullptr; }
    bool is(PyObject* o) const { return p_ == o; }
    bool is(const Obj& o) const { return p_ == o.p_; }
    bool is_none() const { return p_ == Py_None; }

    Obj attr(const char* name) const;
    Obj attr(PyObject* name) const;
    Obj attr_or_null(PyObject* name) const;  // null, not an error, when missing (AttributeError only)
    void set_attr(const char* name, const Obj& value) const;
    void set_attr(PyObject* name, PyObject* value) const;
    bool truthy() const { return check(PyObject_IsTrue(p_)) == 1; }

private:
    Obj(PyObject* p, int) : p_(p) {}
    PyObject* p_ = nullptr;
};

// Interned, immortal names for attribute and keyword lookups: `"top_k"_id` interns once per call site.
template <std::size_t N>
struct FixedName {
    char text[N];
    constexpr FixedName(const char (&s)[N]) {
        for (std::size_t i = 0; i < N; ++i) text[i] = s[i];
    }
};
PyObject* intern(const char* text);
template <FixedName S>
PyObject* interned() {
    static PyObject* const name = intern(S.text);
    return name;
}
template <FixedName S>
PyObject* operator""_id() {
    return interned<S>();
}

// Constructors of plain values.
inline Obj none() { return Obj::borrow(Py_None); }
inline Obj boolean(bool b) { return Obj::borrow(b ? Py_True : Py_False); }
inline Obj integer(long long v) { return Obj::steal(PyLong_FromLongLong(v)); }
inline Obj text(std::string_view s) {
    return Obj::steal(PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size())));
}
inline Obj name(PyObject* interned_name) { return Obj::borrow(interned_name); }
Obj tuple(std::initializer_list<Obj> items);
Obj list(std::initializer_list<Obj> items);
inline Obj new_list() { return Obj::steal(PyList_New(0)); }
inline Obj new_dict() { return Obj::steal(PyDict_New()); }
// A new dict with string keys, in the order written: `dict({{"query", q}, {"top_k", k}})`.
Obj dict(std::initializer_list<std::pair<const char*, Obj>> items);
// The same with interned keys, for hot paths: `dict({{"top_k"_id, k}})`.
Obj dict(std::initializer_list<std::pair<PyObject*, Obj>> items);

// Keyword arguments named at the call site: `Kwargs{"top_k"_kw(value), ...}`. Each distinct list of names
// is one tuple, made on first use and kept, as the compiler makes one for a call in Python code:
//     call(step, {}, Kwargs{"component"_kw(retriever), "output_state"_kw(key), "name"_kw(step_name)});
// The braces evaluate the values left to right, as Python evaluates keyword arguments. The values are
// borrowed for the call, so the keywords are written inside the call, never ahead of it.
template <FixedName S>
struct KwValue {
    PyObject* value;
};
template <FixedName S>
struct KwName {
    KwValue<S> operator()(const Obj& value) const { return {value.get()}; }
};
template <FixedName S>
constexpr KwName<S> operator""_kw() {
    return {};
}

// A new tuple of the given interned names, deliberately kept for the life of the process.
PyObject* keyword_names(std::initializer_list<PyObject*> names);
template <FixedName... S>
PyObject* keyword_names() {
    static PyObject* const names = keyword_names({interned<S>()...});
    return names;
}

template <FixedName... S>
struct Kwargs {
    Kwargs(KwValue<S>... kwargs) : values{kwargs.value...} {}
    PyObject* names() const { return keyword_names<S...>(); }
    std::array<PyObject*, sizeof...(S)> values;
};

// A positional argument of a call, borrowed: the caller's `Obj` (a variable, or a temporary that lives to the
// end of the full expression) keeps it alive for the call, as the interpreter's stack does, so passing one
// costs no reference counting.
class Arg {
public:
    Arg(const Obj& value) : p_(value.get()) {}
    PyObject* get() const { return p_; }

private:
    PyObject* p_;
};

// Calls through vectorcall: positional arguments, then the values of the keywords named by the tuple
// `kwnames` (null for none).
Obj vectorcall(PyObject* callable, std::initializer_list<Arg> args, PyObject* kwnames = nullptr,
               std::span<PyObject* const> kwvalues = {});
Obj vectorcall_method(const Obj& self, PyObject* name, std::initializer_list<Arg> args, PyObject* kwnames = nullptr,
                      std::span<PyObject* const> kwvalues = {});

// `callable(*args, name=value, ...)` and `self.name(*args, name=value, ...)`.
inline Obj call(PyObject* callable, std::initializer_list<Arg> args = {}) { return vectorcall(callable, args); }
inline Obj call(const Obj& callable, std::initializer_list<Arg> args = {}) { return vectorcall(callable.get(), args); }
inline Obj call_method(const Obj& self, PyObject* name, std::initializer_list<Arg> args = {}) {
    return vectorcall_method(self, name, args);
}
template <FixedName... S>
Obj call(PyObject* callable, std::initializer_list<Arg> args, const Kwargs<S...>& kwargs) {
    return vectorcall(callable, args, kwargs.names(), kwargs.values);
}
template <FixedName... S>
Obj call(const Obj& callable, std::initializer_list<Arg> args, const Kwargs<S...>& kwargs) {
    return vectorcall(callable.get(), args, kwargs.names(), kwargs.values);
}
template <FixedName... S>
Obj call_method(const Obj& self, PyObject* name, std::initializer_list<Arg> args, const Kwargs<S...>& kwargs) {
    return vectorcall_method(self, name, args, kwargs.names(), kwargs.values);
}

// A name and a value, where the names are data rather than fixed at the call site: class keywords.
struct KwArg {
    PyObject* name;  // interned (use "x"_id)
    Obj value;
};

// callable(*args, **mapping) where `mapping` is a dict (or null for none).
Obj call_with(PyObject* callable, const Obj& args_tuple, const Obj& kwargs_dict);
// `callable(**mapping)` as the interpreter spreads it: a dict goes straight in, any other mapping is copied
// first, and an AttributeError in the copy (what has no `keys`) becomes the interpreter's TypeError.
Obj call_spread(const Obj& callable, const Obj& mapping);

// Imports.
Obj import(const char* module);
Obj import_from(const char* module, const char* name);  // `from module import name`, with the host's ImportError

// Small tests and conversions.
bool isinstance(const Obj& value, PyObject* cls);
inline bool isinstance(const Obj& value, const Obj& cls) { return isinstance(value, cls.get()); }
Obj type_of(const Obj& value);
Obj dict_get(const Obj& dict, PyObject* key);  // null when absent
void dict_set(const Obj& dict, PyObject* key, const Obj& value);
inline void dict_set(const Obj& dict, const char* key, const Obj& value) { dict_set(dict, text(key).get(), value); }
void list_append(const Obj& list, const Obj& value);

// Raising from C++, always with the implicit chaining of Python's `raise`: inside an `except` block the
// handled exception becomes the new one's `__context__`.
// `raise exception` for an exception object already made (or a class, which is called for one). Whatever
// is given, as in Python: anything else gives "TypeError: exceptions must derive from BaseException".
[[noreturn]] void raise_exception(const Obj& exception);
// A Python exception class with a message, or with arguments.
[[noreturn]] void raise(PyObject* cls, std::string_view message);
[[noreturn]] void raise(const Obj& cls, std::initializer_list<Arg> args);
// An instance of exception class `cls` made from `value` as the host makes one to raise or throw: an instance
// of the class (or of a subclass) as it is; else the class called with no argument for a null or None value,
// with the items of a tuple, or with the value alone. A call that makes no exception instance gets the host's
// TypeError.
Obj new_exception(PyObject* cls, PyObject* value = nullptr);
// `raise exc from cause` inside the handler of `cause`: the cause is set, and the context chained as Python's
// `raise` chains it, `cause` being the handled exception meanwhile. A `exc` that is no exception is refused as
// by `raise exception`, the refusal chained to `cause`.
[[noreturn]] void raise_from(Obj exception, const Error& cause);

// Creates a type from a `PyType_Spec` named "<module>.<name>" and gives it the short name alone as its
// `tp_name`: `__module__` still says where the type comes from (unless the type declares a `__module__`
// member for its instances, as the function type does), while the host's texts that name the type of an
// object read as they do for its own functions and coroutines ("'function' object has no attribute 'x'").
PyTypeObject* make_type(PyType_Spec& spec);

// The class, and its version tag, that answers kept from a class's attributes were read under. The host gives
// a class a new tag whenever it or one of its bases gains, loses or rebinds an attribute, and a new class
// (even at a freed one's address) a new tag: while `holds(type)`, the kept answers are what lookup gives now.
struct ClassVersion {
    PyTypeObject* type = nullptr;  // compared, never dereferenced
    unsigned int tag = 0;          // 0: the class could get no tag, so nothing holds for it

    // Taken before the lookups whose answers it will vouch for: they may run code (a key's `__eq__`) that
    // changes the class, and then the answers are kept under a tag the class no longer has.
    static ClassVersion of(PyTypeObject* type) noexcept {
        return {type, PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0};
    }
    bool holds(PyTypeObject* current) const noexcept {
        return type == current && tag == current->tp_version_tag && tag != 0;
    }
};

// Entering native code that Python code can make recurse (a call of a native function, a resumption of a
// native coroutine): counts against the interpreter's recursion limit, as the host's own C functions do,
// and also refuses once the thread's C stack is nearly spent, since a native frame takes more stack than
// the host budgets for one count. False, with RecursionError raised, when refused; a `true` is paired
// with `leave_recursive_call()`.
bool enter_recursive_call(const char* where) noexcept;
inline void leave_recursive_call() noexcept { Py_LeaveRecursiveCall(); }

// One level of a C++ recursion over user data (a type hint's members, ...), counted as a native call is:
// throws the RecursionError when refused.
class RecursionGuard {
public:
    RecursionGuard() {
        if (!enter_recursive_call("")) throw_error();
    }
    RecursionGuard(const RecursionGuard&) = delete;
    RecursionGuard& operator=(const RecursionGuard&) = delete;
    ~RecursionGuard() {
        if (python_reachable()) [[likely]]
            leave_recursive_call();
    }
};

// The setter of a getset field that always holds an object of one type (`__name__`, `__qualname__`,
// `__type_params__` of functions and coroutines): anything `accepts` refuses, and deletion, get the host's
// TypeError `message`. Returns 0, or -1 with the error set, as a setter does.
int assign_required(PyObject*& field, PyObject* value, int (*accepts)(PyObject*), const char* message);
inline int is_text(PyObject* o) { return PyUnicode_Check(o); }

// The UTF-8 text of the str `s`, valid while `s` lives; throws for a str with no UTF-8 form (a lone
// surrogate).
std::string_view utf8(PyObject* s);

// Inside a `catch (...)`: whether what was caught is the host ending the thread at exit
// (`abi::__forced_unwind`, see `interpreter_exiting`), which every handler must rethrow. It is the one
// exception with no C++ object behind it, so it has no `exception_ptr` (and a handler naming its type would
// bind a reference to nothing).
inline bool thread_is_ending() noexcept { return !std::current_exception(); }

// Turns a C++ exception into the raised Python exception: an `Error` is restored as it is, anything else
// becomes MemoryError or SystemError, so no C++ exception ever reaches the interpreter.
void set_raised(std::exception_ptr failure) noexcept;

// The boundary: runs `body` and converts whatever it throws into a raised Python exception.
// `fail` is what the slot returns on failure (nullptr, -1, ...). The one thing let through is the host ending
// the thread (`abi::__forced_unwind`, see `interpreter_exiting`): it must reach the thread's start, through
// the host's C frames, which is also why this is not noexcept.
template <class Result, class Body>
Result guard_or(Result fail, Body&& body) {
    try {
        return body();
    } catch (...) {
        if (thread_is_ending()) throw;
        set_raised(std::current_exception());
    }
    return fail;
}
template <class Body>
PyObject* guard(Body&& body) {
    return guard_or<PyObject*>(nullptr, [&]() -> PyObject* { return body().release(); });
}

}  // namespace rt
