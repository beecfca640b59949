// The house layer's out-of-line helpers: error capture, calls, imports and raising.
#include "runtime/py.h"

#include <pthread.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace rt {

std::atomic<bool> interpreter_exiting = false;

void watch_interpreter_exit() {
    // An `atexit` callback: those run before the host marks itself finalizing, so before it can end any
    // thread. (The host's low-level exit callbacks run far later, once the interpreter is being cleared.)
    static PyMethodDef hook{"_note_interpreter_exit",
                            [](PyObject*, PyObject*) -> PyObject* {
                                interpreter_exiting = true;
                                Py_RETURN_NONE;
                            },
                            METH_NOARGS, nullptr};
    Obj function = Obj::steal(PyCFunction_New(&hook, nullptr));
    call(import_from("atexit", "register"), {function});
}

Error::Error() : exc_(PyErr_GetRaisedException()) {
    if (!exc_) {
        // A failing call that set no exception is a bug in the callee; report it rather than crash.
        PyErr_SetString(PyExc_SystemError, "error return without exception set");
        exc_ = PyErr_GetRaisedException();
    }
}

Error::Error(const Error& other) : exc_(Py_XNewRef(other.exc_)) {}

Error::~Error() noexcept(false) {
    if (exc_ && python_reachable()) Py_DECREF(exc_);
}

void Error::restore() { PyErr_SetRaisedException(std::exchange(exc_, nullptr)); }

Obj Error::take() { return Obj::steal_or_null(std::exchange(exc_, nullptr)); }

bool Error::caught_by(const Obj& clause) const {
    PyObject* c = clause.get();
    const bool valid = PyTuple_Check(c)
                           ? std::all_of(&PyTuple_GET_ITEM(c, 0), &PyTuple_GET_ITEM(c, 0) + PyTuple_GET_SIZE(c),
                                         [](PyObject* item) { return PyExceptionClass_Check(item); })
                           : PyExceptionClass_Check(c);
    if (!valid) raise(PyExc_TypeError, "catching classes that do not inherit from BaseException is not allowed");
    return matches(c);
}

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
// The margin below it is left to whatever the last native frame calls: the raising of RecursionError, and
// the host's own C code (json, repr, pickle), which has no stack check of its own and budgets only by its
// recursion count. Measured on 3.13: a nesting level of that code takes 120 (json) to 170 (pickle) bytes,
// so 1 000 nested lists need up to 170 KiB, while a thread's start and its first Python frames take about
// 8 KiB and a native level 0.25 KiB (an await of a native coroutine) to 5 KiB (a RoutedStrategy building
// its branches). Three quarters of the stack, then: a 256 KiB thread keeps 192 KiB for the host's code
// above its deepest native frame, and a 64 KiB thread 16 KiB for its native calls (a fusion, a few
// awaits). Past 1 MiB the host's code, whose nesting its recursion count bounds, needs no more, and
// the rest goes to native nesting (the main thread's 8 MiB stack: 7 MiB).
[[gnu::tls_model("initial-exec")]] thread_local std::uintptr_t stack_floor = 0;
constexpr std::size_t max_stack_margin = 1024 * 1024;

[[gnu::cold]] std::uintptr_t find_stack_floor() {
    pthread_attr_t attr;
    void* base = nullptr;
    std::size_t size = 0;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstack(&attr, &base, &size);
        pthread_attr_destroy(&attr);
    }
    if (!base) return 1;  // unknown: the interpreter's own count is the only limit
    return reinterpret_cast<std::uintptr_t>(base) + std::min(size / 4 * 3, max_stack_margin);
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

int assign_required(PyObject*& field, PyObject* value, int (*accepts)(PyObject*), const char* message) {
    if (!value || !accepts(value)) {
        PyErr_SetString(PyExc_TypeError, message);
        return -1;
    }
    Py_XSETREF(field, Py_NewRef(value));  // a field may start empty (`__type_params__`)
    return 0;
}

Obj Obj::attr(const char* name) const { return steal(PyObject_GetAttrString(p_, name)); }

namespace {

// The `tp_getattro` the host gives every class that defines `__getattr__`, learnt once from a class made for
// the purpose (kept for good); null if it could not be made, or while it is being made (making a class can
// run Python code that reads attributes), which leaves those lookups to the host. Not a function-local
// static: its guard would deadlock a thread that waits for it while holding the GIL.
getattrofunc getattr_hook = nullptr;
bool getattr_hook_probed = false;

[[gnu::cold]] [[gnu::noinline]] void probe_getattr_hook() {
    getattr_hook_probed = true;
    ErrorSetAside pending;
    PyObject* probe = PyObject_CallFunction(reinterpret_cast<PyObject*>(&PyType_Type), "s()N", "getattr_probe",
                                            Py_BuildValue("{sO}", "__getattr__", Py_None));
    if (probe) getattr_hook = reinterpret_cast<PyTypeObject*>(probe)->tp_getattro;
}

getattrofunc getattr_hook_slot() {
    if (!getattr_hook_probed) [[unlikely]]
        probe_getattr_hook();
    return getattr_hook;
}

// What the hook tests `__getattribute__` for: object's own, whose lookup the generic one is.
bool is_object_getattribute(PyObject* descr) {
    return !descr ||
           (Py_IS_TYPE(descr, &PyWrapperDescr_Type) && reinterpret_cast<PyWrapperDescrObject*>(descr)->d_wrapped ==
                                                           reinterpret_cast<void*>(PyObject_GenericGetAttr));
}

// A class attribute as the host's type lookup finds it: from the first class of the MRO whose dict holds the
// name; null when absent. The MRO is held while it is walked: a dict lookup may compare the name with a key
// whose `__eq__` assigns `__bases__`, which replaces (and frees) the class's MRO tuple. Without the host's type
// cache, which is private: only for answers kept below.
Obj find_in_mro(PyTypeObject* type, PyObject* name) {
    Obj mro = Obj::borrow_or_null(type->tp_mro);
    for (Py_ssize_t i = 0; mro && i < PyTuple_GET_SIZE(mro.get()); ++i) {
        Obj dict = Obj::steal(PyType_GetDict(reinterpret_cast<PyTypeObject*>(PyTuple_GET_ITEM(mro.get(), i))));
        if (Obj found = dict_get(dict, name)) return found;
    }
    return Obj();
}

// What the two type lookups below found for a class, kept while the class keeps its version tag.
struct HookedClass {
    ClassVersion version;
    PyObject* getattr = nullptr;  // borrowed: the class keeps it while its tag is unchanged
};
// Slots chosen by the class's address: a run reads attributes from a handful of such classes (components
// and their wrappers), and two classes that share a slot cost only the two type lookups again.
constexpr std::size_t hooked_class_slots = 8;
HookedClass hooked_classes[hooked_class_slots];

[[gnu::noinline]] Obj look_up_getattr_hook(PyTypeObject* type, HookedClass& kept) {
    const ClassVersion version = ClassVersion::of(type);
    Obj getattr = is_object_getattribute(find_in_mro(type, "__getattribute__"_id).get())
                      ? find_in_mro(type, "__getattr__"_id)
                      : Obj();
    kept = HookedClass{version, getattr.get()};
    return getattr;
}

// The `__getattr__` of a class whose `tp_getattro` is the hook, when the class keeps object's
// `__getattribute__`: then the generic lookup answers first and `__getattr__` only what it misses. Null when
// the class's `__getattribute__` is its own. Held by the caller, as the host's dispatch holds it: the lookup it
// serves may run code that rebinds the class's `__getattr__`, and the one chosen before is the one called.
Obj generic_getattr_hook(PyTypeObject* type) {
    HookedClass& kept = hooked_classes[(reinterpret_cast<std::uintptr_t>(type) >> 6) % hooked_class_slots];
    if (kept.version.holds(type)) [[likely]]
        return Obj::borrow_or_null(kept.getattr);
    return look_up_getattr_hook(type, kept);
}

// `hook(obj, name)` as the host's dispatch calls a `__getattr__`: directly when it binds as a method does,
// else through its descriptor binding. A new reference, or null with the error set.
PyObject* call_getattr_hook(PyObject* obj, PyObject* hook, PyObject* name) {
    if (PyType_HasFeature(Py_TYPE(hook), Py_TPFLAGS_METHOD_DESCRIPTOR)) {
        PyObject* args[] = {obj, name};
        return PyObject_Vectorcall(hook, args, 2, nullptr);
    }
    descrgetfunc get = Py_TYPE(hook)->tp_descr_get;
    if (!get) return PyObject_CallOneArg(hook, name);
    PyObject* bound = get(hook, obj, reinterpret_cast<PyObject*>(Py_TYPE(obj)));
    if (!bound) return nullptr;
    PyObject* value = PyObject_CallOneArg(bound, name);
    Py_DECREF(bound);
    return value;
}

// What a miss of the generic lookup leaves to `hook`: a new reference, or null with the error set, or, when
// `optional`, null with none set for a missing attribute.
[[gnu::noinline]] PyObject* call_getattr_on_miss(PyObject* obj, PyObject* hook, PyObject* name, bool optional) {
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return nullptr;
    PyErr_Clear();
    PyObject* value = call_getattr_hook(obj, hook, name);
    if (!value && optional && PyErr_ExceptionMatches(PyExc_AttributeError)) PyErr_Clear();
    return value;
}

// `obj.name` on a class with `__getattr__` over object's `__getattribute__`, answered as the class's hook
// answers it, without the hook's dispatch and its two type lookups per read. Takes the reference `hook` comes
// with and holds it across the lookup, which may run code that rebinds the class's `__getattr__`: the hook
// chosen before is the one called, as the host's dispatch does. Plain C on purpose: the host may end the
// thread inside that code at exit (see `interpreter_exiting`), and no frame of this read has anything to clean
// up on the way out (AddressSanitizer's own stack bookkeeping does not survive such an unwind through frames
// that do).
PyObject* generic_then_getattr(PyObject* obj, PyObject* hook, PyObject* name, bool optional) {
    PyObject* value = PyObject_GenericGetAttr(obj, name);
    if (!value) [[unlikely]]
        value = call_getattr_on_miss(obj, hook, name, optional);
    Py_DECREF(hook);
    return value;
}

// The `__getattr__` to call on a miss of the generic lookup, when that is how `obj`'s class reads attributes:
// a new reference for `generic_then_getattr`, or null.
PyObject* hook_over_generic_lookup(PyObject* obj) {
    PyTypeObject* type = Py_TYPE(obj);
    return type->tp_getattro == getattr_hook_slot() ? generic_getattr_hook(type).release() : nullptr;
}

}  // namespace

Obj Obj::attr(PyObject* name) const {
    if (PyObject* hook = hook_over_generic_lookup(p_)) return steal(generic_then_getattr(p_, hook, name, false));
    return steal(PyObject_GetAttr(p_, name));
}

Obj Obj::attr_or_null(PyObject* name) const {
    PyObject* value = nullptr;
    if (PyObject* hook = hook_over_generic_lookup(p_))
        value = generic_then_getattr(p_, hook, name, true);
    else
        PyObject_GetOptionalAttr(p_, name, &value);
    if (!value && PyErr_Occurred()) throw_error();
    return steal_or_null(value);
}

void Obj::set_attr(const char* name, const Obj& value) const { check(PyObject_SetAttrString(p_, name, value.get())); }

void Obj::set_attr(PyObject* name, PyObject* value) const { check(PyObject_SetAttr(p_, name, value)); }

std::string_view utf8(PyObject* s) {
    Py_ssize_t size = 0;
    const char* data = PyUnicode_AsUTF8AndSize(s, &size);
    if (!data) throw_error();
    return {data, static_cast<std::size_t>(size)};
}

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

// The calls made from C++ pass a handful of arguments: their vector lives on the stack, with a slot in front
// so vectorcall may prepend a bound `self` without copying. Longer lists take the heap, out of the way.
constexpr std::size_t stack_arguments = 15;

// The callee's own vectorcall entry, as the interpreter calls it; the generic path for callables without one.
inline PyObject* vectorcall_vector(PyObject* callable, PyObject* const* args, std::size_t nargsf, PyObject* kwnames) {
    if (vectorcallfunc call = PyVectorcall_Function(callable)) return call(callable, args, nargsf, kwnames);
    return PyObject_Vectorcall(callable, args, nargsf, kwnames);
}

// Fills `vector` with `front`, the positional arguments and the keyword values; the size filled.
std::size_t fill_arguments(PyObject** vector, PyObject* front, std::initializer_list<Arg> args,
                           std::span<PyObject* const> kwvalues) {
    std::size_t n = 0;
    vector[n++] = front;
    for (Arg a : args) vector[n++] = a.get();
    for (PyObject* value : kwvalues) vector[n++] = value;
    return n;
}

template <class Call>
[[gnu::cold]] [[gnu::noinline]] Obj with_heap_arguments(PyObject* front, std::initializer_list<Arg> args,
                                                        std::span<PyObject* const> kwvalues, Call&& call) {
    std::vector<PyObject*> vector(1 + args.size() + kwvalues.size());
    fill_arguments(vector.data(), front, args, kwvalues);
    return call(vector.data());
}

// Calls `call(vector)` over the argument vector `front, args..., kwvalues...`.
template <class Call>
Obj with_arguments(PyObject* front, std::initializer_list<Arg> args, std::span<PyObject* const> kwvalues, Call&& call) {
    if (args.size() + kwvalues.size() > stack_arguments) [[unlikely]]
        return with_heap_arguments(front, args, kwvalues, call);
    PyObject* vector[1 + stack_arguments];
    fill_arguments(vector, front, args, kwvalues);
    return call(vector);
}

}  // namespace

Obj vectorcall(PyObject* callable, std::initializer_list<Arg> args, PyObject* kwnames,
               std::span<PyObject* const> kwvalues) {
    return with_arguments(nullptr, args, kwvalues, [&](PyObject** vector) {
        return Obj::steal(
            vectorcall_vector(callable, vector + 1, args.size() | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    });
}

Obj vectorcall_method(const Obj& self, PyObject* name, std::initializer_list<Arg> args, PyObject* kwnames,
                      std::span<PyObject* const> kwvalues) {
    return with_arguments(self.get(), args, kwvalues, [&](PyObject** vector) {
        const std::size_t nargs = args.size();
        // The host's own method call finds the function without binding it, but only for the generic lookup;
        // a class with `__getattr__` has its method bound, as the host binds it for such a class.
        if (Py_TYPE(self.get())->tp_getattro == PyObject_GenericGetAttr)
            return Obj::steal(
                PyObject_VectorcallMethod(name, vector, (1 + nargs) | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
        Obj callable = self.attr(name);
        return Obj::steal(
            vectorcall_vector(callable.get(), vector + 1, nargs | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
    });
}

Obj call_with(PyObject* callable, const Obj& args_tuple, const Obj& kwargs_dict) {
    Obj args = args_tuple ? args_tuple : Obj::steal(PyTuple_New(0));
    return Obj::steal(PyObject_Call(callable, args.get(), kwargs_dict.get()));
}

namespace {

// How the interpreter names a callable in its call errors: "module.qualname()", or str() of one without a
// `__qualname__`.
Obj function_str(const Obj& callable) {
    Obj qualname = callable.attr_or_null("__qualname__"_id);
    if (!qualname) return Obj::steal(PyObject_Str(callable.get()));
    Obj module = callable.attr_or_null("__module__"_id);
    if (module && !module.is_none() && check(PyObject_RichCompareBool(module.get(), "builtins"_id, Py_NE)))
        return Obj::steal(PyUnicode_FromFormat("%S.%S()", module.get(), qualname.get()));
    return Obj::steal(PyUnicode_FromFormat("%S()", qualname.get()));
}

}  // namespace

Obj call_spread(const Obj& callable, const Obj& mapping) {
    if (PyDict_CheckExact(mapping.get())) return call_with(callable.get(), {}, mapping);
    Obj copy = new_dict();
    if (PyDict_Merge(copy.get(), mapping.get(), 1) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
        PyErr_Clear();
        Obj shown = function_str(callable);
        PyErr_Format(PyExc_TypeError, "%U argument after ** must be a mapping, not %.200s", shown.get(),
                     Py_TYPE(mapping.get())->tp_name);
        throw_error();
    }
    return call_with(callable.get(), {}, copy);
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
    return new_exception(raised.get());
}

[[gnu::cold]] [[noreturn]] void raise_made_no_exception(PyObject* cls, PyObject* made) {
    // Copied first: `repr(cls)` may rename the class of `made`, which frees the text its `tp_name` points to.
    const std::string made_type = Py_TYPE(made)->tp_name;
    PyErr_Format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", cls,
                 made_type.c_str());
    throw_error();
}

}  // namespace

Obj new_exception(PyObject* cls, PyObject* value) {
    if (value && PyExceptionInstance_Check(value) &&
        check(PyObject_IsSubclass(reinterpret_cast<PyObject*>(Py_TYPE(value)), cls)))
        return Obj::borrow(value);
    Obj made = !value || value == Py_None ? Obj::steal(PyObject_CallNoArgs(cls))
               : PyTuple_Check(value)     ? Obj::steal(PyObject_Call(cls, value, nullptr))
                                          : Obj::steal(PyObject_CallOneArg(cls, value));
    if (!PyExceptionInstance_Check(made.get())) raise_made_no_exception(cls, made.get());
    return made;
}

void raise_exception(const Obj& raised) {
    Obj exception = exception_instance(raised);
    // PyErr_SetObject is what the interpreter's `raise` uses: it chains the exception being handled (while
    // C++ runs inside a Python `except` block) as the new one's `__context__`, breaking any cycle that
    // would form through the chain.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    throw_error();
}

void raise(PyObject* cls, std::string_view message) { raise_exception(call(cls, {text(message)})); }

void raise(const Obj& cls, std::initializer_list<Arg> args) { raise_exception(call(cls, args)); }

void raise_from(Obj raised, const Error& cause) {
    // `raise X from e` runs inside the `except` block that caught `e`: whatever it raises, a refusal of X and
    // an error of the class called for X included, has `e` as its context, with any cycle through the chain
    // broken as the interpreter breaks it.
    Handling handling(cause);
    Obj exception = exception_instance(raised);
    PyException_SetCause(exception.get(), Py_NewRef(cause.exception()));
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    throw_error();
}

}  // namespace rt
