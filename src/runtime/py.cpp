// The house layer's out-of-line helpers: error capture, calls, imports and raising.
#include "runtime/py.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace rt {

Error::Error() : exc_(PyErr_GetRaisedException()) {
    if (!exc_) {
        // A failing call that set no exception is a bug in the callee; report it rather than crash.
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exc_ = PyErr_GetRaisedException();
    }
}

Error::Error(const Error& other) : exc_(Py_XNewRef(other.exc_)) {}

Error::~Error() { Py_XDECREF(exc_); }

void Error::restore() { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }

Obj Error::take() { return Obj::steal_or_null(std::exchange(exc_, nullptr)); }

void throw_error() { throw Error(); }

void set_raised(std::exception_ptr failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (Error& e) {
        e.restore();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& e) {
        PyErr_SetString(PyExc_SystemError, e.what());
    } catch (...) {
        PyErr_SetString(PyExc_SystemError, "unexpected C++ exception");
    }
}

namespace {

// The lowest stack address native code may reach on this thread (stacks grow down), found on first use.
// The margin below it is left to whatever the last native frame calls, the raising of RecursionError
// included.
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t stack_floor = 0;

[[gnu::cold]] std::uintptr_t find_stack_floor() {
    pthread_attr_t attr;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
    }
    if (!base) return 1;  // unknown: the interpreter's own count is the only limit
    const std::size_t margin = std::clamp<std::size_t>(size / 64, 64 * 1024, 128 * 1024);
    return reinterpret_cast<std::uintptr_t>(base) + margin;
}

[[gnu::cold]] bool refuse_deep_stack(const char* where) {
    PyErr_Format(PyExc_RecursionError, "maximum recursion depth exceeded%s", where);
    return false;
}

}  // namespace

bool enter_recursive_call(const char* where) noexcept {
    if (Py_EnterRecursiveCall(where)) return false;
    if (!stack_floor) stack_floor = find_stack_floor();
    if (reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)) < stack_floor) [[unlikely]] {
        Py_LeaveRecursiveCall();
        return refuse_deep_stack(where);
    }
    return true;
}

Obj Obj::attr(const char* name) const { return steal(PyObject_GetAttrString(p_, name)); }

Obj Obj::attr(PyObject* name) const { return steal(PyObject_GetAttr(p_, name)); }

Obj Obj::attr_or_null(PyObject* name) const {
    PyObject* out = nullptr;
    check(PyObject_GetOptionalAttr(p_, name, &out));
    return steal_or_null(out);
}

void Obj::set_attr(const char* name, const Obj& value) const { check(PyObject_SetAttrString(p_, name, value.get())); }

void Obj::set_attr(PyObject* name, PyObject* value) const { check(PyObject_SetAttr(p_, name, value)); }

static std::string utf8_of(const Obj& s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s.get(), &size);
    if (!data) throw_error();
    return std::string(data, static_cast<std::size_t>(size));
}

std::string Obj::str_utf8() const { return utf8_of(steal(PyObject_Str(p_))); }

PyObject* intern(const char* text) {
    PyObject* s = PyUnicode_InternFromString(text);
    if (!s) throw_error();
    return s;  // interned strings are immortal: nothing to release
}

Obj tuple(std::initializer_list<Obj> items) {
    Obj t = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Obj& item : items) PyTuple_SET_ITEM(t.get(), i++, item.new_ref());
    return t;
}

Obj list(std::initializer_list<Obj> items) {
    Obj l = Obj::steal(PyList_New(static_cast<Py_ssize_t>(items.size())));
    Py_ssize_t i = 0;
    for (const Obj& item : items) PyList_SET_ITEM(l.get(), i++, item.new_ref());
    return l;
}

Obj dict(std::initializer_list<std::pair<const char*, Obj>> items) {
    Obj d = new_dict();
    for (const auto& [key, value] : items) check(PyDict_SetItemString(d.get(), key, value.get()));
    return d;
}

Obj dict(std::initializer_list<std::pair<PyObject*, Obj>> items) {
    Obj d = new_dict();
    for (const auto& [key, value] : items) check(PyDict_SetItem(d.get(), key, value.get()));
    return d;
}

PyObject* keyword_names(std::initializer_list<PyObject*> names) {
    Obj tuple = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(names.size())));
    Py_ssize_t i = 0;
    for (PyObject* n : names) PyTuple_SET_ITEM(tuple.get(), i++, Py_NewRef(n));
    return tuple.release();
}

namespace {

// The argument vector of one call: a slot in front (so vectorcall may prepend a bound `self` without
// copying), the positional arguments, then the keyword values; kept on the stack for ordinary calls.
class ArgumentVector {
public:
    ArgumentVector(PyObject* front, std::initializer_list<Obj> args, std::size_t keywords) {
        const std::size_t n = 1 + args.size() + keywords;
        data_ = n <= inline_size ? inline_ : (heap_.resize(n), heap_.data());
        data_[size_++] = front;
        for (const Obj& a : args) data_[size_++] = a.get();
    }
    void push(PyObject* value) { data_[size_++] = value; }
    PyObject** data() { return data_; }

private:
    static constexpr std::size_t inline_size = 12;
    PyObject* inline_[inline_size];
    std::vector<PyObject*> heap_;
    PyObject** data_;
    std::size_t size_ = 0;
};

}  // namespace

Obj vectorcall(PyObject* callable, std::initializer_list<Obj> args, PyObject* kwnames,
               std::span<PyObject* const> kwvalues) {
    ArgumentVector stack(nullptr, args, kwvalues.size());
    for (PyObject* value : kwvalues) stack.push(value);
    return Obj::steal(
        PyObject_Vectorcall(callable, stack.data() + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Obj vectorcall_method(const Obj& self, PyObject* name, std::initializer_list<Obj> args, PyObject* kwnames,
                      std::span<PyObject* const> kwvalues) {
    ArgumentVector stack(self.get(), args, kwvalues.size());
    for (PyObject* value : kwvalues) stack.push(value);
    return Obj::steal(
        PyObject_VectorcallMethod(name, stack.data(), (1 + args.size()) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

Obj call_with(PyObject* callable, const Obj& args_tuple, const Obj& kwargs_dict) {
    Obj args = args_tuple ? args_tuple : Obj::steal(PyTuple_New(0));
    return Obj::steal(PyObject_Call(callable, args.get(), kwargs_dict.get()));
}

Obj import(const char* module) { return Obj::steal(PyImport_ImportModule(module)); }

namespace {

// The host's ImportError for `from module import name` when the module has no such name: its text names the
// module's file when it has one, and says when the module is still being initialised (a circular import).
// `module_name` is null when the module has no str `__name__`.
[[noreturn]] void raise_cannot_import(const Obj& module, const Obj& module_name, const Obj& name) {
    Obj shown_name = module_name ? module_name : text("<unknown module name>");
    Obj path = Obj::steal_or_null(PyModule_GetFilenameObject(module.get()));
    if (!path) PyErr_Clear();  // no `__file__`: "unknown location"
    Obj message;
    if (!path || !PyUnicode_Check(path.get())) {
        path = none();
        message = Obj::steal(
            PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", name.get(), shown_name.get()));
    } else {
        bool initializing = false;
        if (Obj spec = module.attr_or_null("__spec__"_id)) {
            Obj flag = Obj::steal_or_null(PyObject_GetAttrString(spec.get(), "_initializing"));
            initializing = flag && PyObject_IsTrue(flag.get()) == 1;
            PyErr_Clear();
        }
        message = Obj::steal(PyUnicode_FromFormat(
            initializing ? "cannot import name %R from partially initialized module %R (most likely due to a "
                           "circular import) (%S)"
                         : "cannot import name %R from %R (%S)",
            name.get(), shown_name.get(), path.get()));
    }
    raise_exception(call(PyExc_ImportError, {message},
                         Kwargs{"name"_kw(module_name ? module_name : none()), "path"_kw(path), "name_from"_kw(name)}));
}

}  // namespace

Obj import_from(const char* module, const char* name) {
    // `from m import n` as the interpreter runs it: the import system's path (which also imports a submodule
    // n of a package), then the attribute, then a submodule already in sys.modules but not yet bound on its
    // package (a circular import), else the host's ImportError.
    Obj fromlist = list({text(name)});
    Obj mod = Obj::steal(PyImport_ImportModuleLevel(module, nullptr, nullptr, fromlist.get(), 0));
    Obj attr_name = text(name);
    if (Obj value = mod.attr_or_null(attr_name.get())) return value;
    Obj mod_name = mod.attr_or_null("__name__"_id);
    if (!mod_name || !PyUnicode_Check(mod_name.get())) raise_cannot_import(mod, Obj(), attr_name);
    Obj full_name = Obj::steal(PyUnicode_FromFormat("%U.%U", mod_name.get(), attr_name.get()));
    if (Obj submodule = Obj::steal_or_null(PyImport_GetModule(full_name.get()))) return submodule;
    if (PyErr_Occurred()) throw_error();
    raise_cannot_import(mod, mod_name, attr_name);
}

bool isinstance(const Obj& value, PyObject* cls) { return check(PyObject_IsInstance(value.get(), cls)) == 1; }

Obj type_of(const Obj& value) { return Obj::borrow(reinterpret_cast<PyObject*>(Py_TYPE(value.get()))); }

Obj dict_get(const Obj& dict, PyObject* key) {
    PyObject* out = nullptr;
    check(PyDict_GetItemRef(dict.get(), key, &out));
    return Obj::steal_or_null(out);
}

void dict_set(const Obj& dict, PyObject* key, const Obj& value) { check(PyDict_SetItem(dict.get(), key, value.get())); }

void list_append(const Obj& list, const Obj& value) { check(PyList_Append(list.get(), value.get())); }

PyTypeObject* make_type(PyType_Spec& spec) {
    auto* type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&spec)));
    // The declared name is static and the type is never freed, so the short name can point into it.
    if (const char* dot = std::strrchr(spec.name, '.')) type->tp_name = dot + 1;
    return type;
}

namespace {

// What Python's `raise` does with the object it is given: a class is called for its instance, and
// anything that is not an exception is refused. A coded-error class is read from module globals, so a
// user may have rebound it to anything; raising that object as it is would leave the interpreter with an
// "exception" whose fields are not there.
[[gnu::cold]] [[noreturn]] void raise_not_an_exception() {
    PyErr_SetString(PyExc_TypeError, "exceptions must derive from BaseException");
    throw_error();
}

Obj exception_instance(const Obj& raised) {
    if (PyExceptionInstance_Check(raised.get())) return raised;
    if (!PyExceptionClass_Check(raised.get())) raise_not_an_exception();
    Obj instance = call(raised);
    if (!PyExceptionInstance_Check(instance.get())) {
        PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s",
                     raised.get(), Py_TYPE(instance.get())->tp_name);
        throw_error();
    }
    return instance;
}

}  // namespace

void raise_exception(const Obj& raised) {
    Obj exception = exception_instance(raised);
    // PyErr_SetObject is what the interpreter's `raise` uses: it chains the exception being handled (while
    // C++ runs inside a Python `except` block) as the new one's `__context__`, breaking any cycle that
    // would form through the chain.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    throw_error();
}

void raise(PyObject* cls, std::string_view message) { raise_exception(call(cls, {text(message)})); }

void raise(const Obj& cls, std::initializer_list<Obj> args) { raise_exception(call(cls, args)); }

void raise_from(Obj raised, const Error& cause) {
    // `raise X from e` runs inside the `except` block that caught `e`: whatever it raises, a refusal of X
    // included, has `e` as its context.
    Obj exception;
    try {
        exception = exception_instance(raised);
    } catch (Error& refused) {
        if (refused.exception() != cause.exception())
            PyException_SetContext(refused.exception(), Py_NewRef(cause.exception()));
        throw;
    }
    PyException_SetCause(exception.get(), Py_NewRef(cause.exception()));
    PyException_SetContext(exception.get(), Py_NewRef(cause.exception()));
    throw Error(exception.release());
}

}  // namespace rt
