// The native function type: argument binding with the host's error texts, metadata, method binding.
#include "runtime/function.h"

#include "runtime/coroutine.h"
#include "runtime/host.h"

#include <structmember.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <unordered_map>

namespace rt {

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    // What a call reads, first. Copied from the `FunctionSpec` when the function is made, as is everything read
    // after that: the declaration and its `Signature` need not outlive the call that makes the function.
    PlainBody body;            // null for a coroutine function
    CoroBody coroutine;        // null for a plain function
    Py_ssize_t positional;     // how many positional-or-keyword parameters lead the list
    Py_ssize_t required;       // the fewest positional arguments `bind_positional` binds (a maximum: none)
    Py_ssize_t first_default;  // the parameter that takes `defaults[0]`: negative when the tuple is longer
    Py_ssize_t var_keyword;    // index of the **kwargs parameter, or -1
    bool keyword_only;         // whether any parameter is keyword-only
    PyObject* defaults;        // `__defaults__`: tuple or null; read at each call, as CPython reads it
    PyObject* kwdefaults;      // `__kwdefaults__`: dict or null; read at each call, as CPython reads it
    PyObject* names;           // the parameters' interned names, in order; their kinds follow from the counts
    PyObject* globals;
    struct GlobalsTable* table;  // the cache of `globals`, shared with every function of the same module
    PyObject* closure;
    PyObject* owner;
    // The rest of the metadata, in fields as CPython's function keeps it, so assignments are type-checked as a
    // `def`'s are and `__dict__` holds only what users add.
    PyObject* name;         // str
    PyObject* qualname;     // str
    PyObject* doc;          // any object; null reads as None
    PyObject* module;       // any object; null reads as None
    PyObject* annotations;  // dict, or null (read as a new empty dict)
    PyObject* type_params;  // tuple, or null (read as ())
    PyObject* dict;         // made on first use
    PyObject* weakrefs;
};

PyTypeObject* function_type = nullptr;  // created once, deliberately never freed

// Memory from the interpreter's allocator, so that a table left behind shows in sys.getallocatedblocks().
void* interpreter_malloc(std::size_t size) {
    void* p = PyMem_Malloc(size);
    if (!p) throw std::bad_alloc();
    return p;
}

template <class T>
struct InterpreterAllocator {
    using value_type = T;
    InterpreterAllocator() = default;
    template <class U>
    InterpreterAllocator(const InterpreterAllocator<U>&) {}
    T* allocate(std::size_t n) { return static_cast<T*>(interpreter_malloc(n * sizeof(T))); }
    void deallocate(T* p, std::size_t) { PyMem_Free(p); }
    friend bool operator==(const InterpreterAllocator&, const InterpreterAllocator&) = default;
};

// The cache of the globals that native functions read from one module dict, one entry per `_g` name.
// An entry holds a borrowed value and the dict's write epoch read before its lookup. Borrowed is enough:
// while the epoch is unchanged the dict still holds the value, because every change to the dict (an
// item added, replaced or deleted, a clear, the deallocation) bumps the epoch before the dict drops its
// reference. And refreshing an entry releases nothing, so no `__del__` can run halfway through it.
struct GlobalsTable {
    struct Entry {
        PyObject* value = nullptr;
        unsigned long long epoch = 0;
    };
    unsigned long long epoch = 1;
    std::vector<Entry, InterpreterAllocator<Entry>> entries;  // by GlobalName::index; grows as names are used

    static void* operator new(std::size_t size) { return interpreter_malloc(size); }
    static void operator delete(void* p) noexcept { PyMem_Free(p); }
};

FunctionObject* as_function(PyObject* o) { return reinterpret_cast<FunctionObject*>(o); }

std::size_t positional_count(const Signature& sig) {
    std::size_t n = 0;
    for (const Param& p : sig.params)
        if (p.kind == Kind::positional_or_keyword) ++n;
    return n;
}

Py_ssize_t var_keyword_index(const Signature& sig) {
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        if (sig.params[i].kind == Kind::var_keyword) return static_cast<Py_ssize_t>(i);
    return -1;
}

// Derives what the binder reads from `__defaults__`: as CPython aligns the tuple with the last positional
// parameters, a longer tuple gives its last items and a shorter one makes more parameters required.
// Keyword-only parameters take their defaults from `__kwdefaults__` by name, so such functions always go
// through the general binder.
void update_binding(FunctionObject* f) {
    const Py_ssize_t count = f->defaults ? PyTuple_GET_SIZE(f->defaults) : 0;
    f->first_default = f->positional - count;
    f->required = f->keyword_only ? PY_SSIZE_T_MAX : std::max<Py_ssize_t>(f->first_default, 0);
}

// Python code may replace any field while a message is built (a `%S` runs `__str__`): the qualified name is
// held for as long as the message uses it.
Obj qualname_of(FunctionObject* f) { return Obj::borrow(f->qualname); }

PyObject* param_name(FunctionObject* f, std::size_t i) {
    return PyTuple_GET_ITEM(f->names, static_cast<Py_ssize_t>(i));
}

std::size_t param_count(FunctionObject* f) { return static_cast<std::size_t>(PyTuple_GET_SIZE(f->names)); }

// As a parameter list orders them: the positional-or-keyword parameters, the keyword-only ones, then **kwargs.
Kind kind_of(FunctionObject* f, std::size_t i) {
    const auto index = static_cast<Py_ssize_t>(i);
    if (index < f->positional) return Kind::positional_or_keyword;
    return index == f->var_keyword ? Kind::var_keyword : Kind::keyword_only;
}

// The default of positional parameter `i` in the tuple `defaults`, whose first item goes to parameter
// `first_default`; `i` must be a parameter that takes one.
PyObject* positional_default(PyObject* defaults, Py_ssize_t first_default, std::size_t i) {
    return PyTuple_GET_ITEM(defaults, static_cast<Py_ssize_t>(i) - first_default);
}

// The entry of `name` in `kwdefaults` (a `__kwdefaults__` dict, or null), or null. The caller holds the dict:
// the lookup may run a key's `__eq__`, which can replace the function's `__kwdefaults__`.
Obj keyword_default(const Obj& kwdefaults, PyObject* name) { return kwdefaults ? dict_get(kwdefaults, name) : Obj(); }

// The natural-language list of missing names: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
[[gnu::cold]] [[noreturn]] void raise_missing(FunctionObject* f, const char* kind,
                                              const std::vector<PyObject*>& names) {
    std::string joined;
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i) joined += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        joined += "'";
        joined += utf8(names[i]);
        joined += "'";
    }
    Obj q = qualname_of(f);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", q.get(), static_cast<Py_ssize_t>(n),
                 kind, n == 1 ? "" : "s", joined.c_str());
    throw_error();
}

// `defcount` is the length of the current `__defaults__`, even when the tuple is longer than the parameters:
// the host then says "from -1 to 2", and so does this.
[[gnu::cold]] [[noreturn]] void raise_too_many(FunctionObject* f, Py_ssize_t defcount, std::size_t given,
                                               std::size_t kwonly_given) {
    const Py_ssize_t argcount = f->positional;
    std::string count = defcount ? "from " + std::to_string(argcount - defcount) + " to " + std::to_string(argcount)
                                 : std::to_string(argcount);
    const bool plural = defcount ? true : argcount != 1;
    std::string kwonly;
    if (kwonly_given)
        kwonly = std::string(" positional argument") + (given != 1 ? "s" : "") + " (and " +
                 std::to_string(kwonly_given) + " keyword-only argument" + (kwonly_given != 1 ? "s" : "") + ")";
    Obj q = qualname_of(f);
    PyErr_Format(PyExc_TypeError, "%U() takes %s positional argument%s but %zd%s %s given", q.get(), count.c_str(),
                 plural ? "s" : "", static_cast<Py_ssize_t>(given), kwonly.c_str(),
                 given == 1 && !kwonly_given ? "was" : "were");
    throw_error();
}

// The host's text for a keyword that names a parameter already bound by position or by an earlier keyword.
[[gnu::cold]] [[noreturn]] void raise_multiple_values(FunctionObject* f, PyObject* key) {
    Obj q = qualname_of(f);
    PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", q.get(), key);
    throw_error();
}

// The host's text for an unknown keyword, with its "Did you mean" hint: the parameter name closest to the
// unknown one by the host's own measure (`_suggestions`, the module its tracebacks use), when one is near.
[[gnu::cold]] [[noreturn]] void raise_unexpected_keyword(FunctionObject* f, PyObject* key) {
    Obj suggestion;
    if (const Obj& suggest = host().generate_suggestions) {
        try {
            Obj names = new_list();
            for (std::size_t i = 0; i < param_count(f); ++i)
                if (kind_of(f, i) != Kind::var_keyword) list_append(names, Obj::borrow(param_name(f, i)));
            suggestion = call(suggest, {names, Obj::borrow(key)});
        } catch (const Error&) {
            // Only the hint is lost; the error below is still the right one.
        }
    }
    Obj q = qualname_of(f);
    if (suggestion && !suggestion.is_none())
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'. Did you mean '%S'?", q.get(), key,
                     suggestion.get());
    else
        PyErr_Format(PyExc_TypeError, "%U() got an unexpected keyword argument '%S'", q.get(), key);
    throw_error();
}

// Keyword names from `**mapping` are not interned: compare by identity first, then by value.
std::ptrdiff_t find_param(FunctionObject* f, PyObject* key) {
    const Py_ssize_t n = PyTuple_GET_SIZE(f->names);
    for (Py_ssize_t i = 0; i < n; ++i)
        if (PyTuple_GET_ITEM(f->names, i) == key && i != f->var_keyword) return i;
    // The parameter names are interned, so an interned str that is none of them equals none of them: the
    // keywords a call site names in Python code need no comparison by value.
    if (PyUnicode_CheckExact(key) && PyUnicode_CHECK_INTERNED(key)) return -1;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i == f->var_keyword) continue;
        const int equal = PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), key);
        if (equal == 0) return i;
        if (equal == -1 && PyErr_Occurred()) throw_error();
    }
    return -1;
}

// The common call, positional arguments alone to a function without keyword-only parameters: the
// parameters they do not reach take their defaults, and nothing is looked up by name. No Python code runs
// from the test in `bind` to the last default read here, so `__defaults__` and its offsets agree throughout
// without a reference held.
Args bind_positional(FunctionObject* f, PyObject* const* args, std::size_t nargs) {
    const std::size_t argcount = static_cast<std::size_t>(f->positional);
    Args out;
    FunctionAccess::function(out) = Obj::borrow(reinterpret_cast<PyObject*>(f));
    for (std::size_t i = 0; i < nargs; ++i) FunctionAccess::append(out, args[i]);
    for (std::size_t i = nargs; i < argcount; ++i)
        FunctionAccess::append(out, positional_default(f->defaults, f->first_default, i));
    if (f->var_keyword >= 0) FunctionAccess::append(out, new_dict().get());
    return out;
}

Args bind(FunctionObject* f, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    if (!kwnames && static_cast<Py_ssize_t>(nargs) >= f->required && static_cast<Py_ssize_t>(nargs) <= f->positional)
        return bind_positional(f, args, nargs);
    const std::size_t n = param_count(f);
    const std::size_t argcount = static_cast<std::size_t>(f->positional);
    Args out;
    FunctionAccess::resize(out, n);
    auto values = [&out](std::size_t i) -> Obj& { return FunctionAccess::slot(out, i); };
    FunctionAccess::function(out) = Obj::borrow(reinterpret_cast<PyObject*>(f));

    const std::ptrdiff_t var_kw = f->var_keyword;
    if (var_kw >= 0) values(static_cast<std::size_t>(var_kw)) = new_dict();

    for (std::size_t i = 0; i < nargs && i < argcount; ++i) values(i) = Obj::borrow(args[i]);

    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    for (std::size_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        const std::ptrdiff_t idx = find_param(f, key);
        if (idx < 0) {
            if (var_kw < 0) raise_unexpected_keyword(f, key);
            check(PyDict_SetItem(values(static_cast<std::size_t>(var_kw)).get(), key, value));
            continue;
        }
        Obj& slot = values(static_cast<std::size_t>(idx));
        if (slot) raise_multiple_values(f, key);
        slot = Obj::borrow(value);
    }

    // `__defaults__` as it is once the keywords are bound, as CPython reads it: binding one may run Python code
    // (the `__hash__` of a key going into **kwargs) that replaces it.
    const Obj defaults = Obj::borrow_or_null(f->defaults);
    const Py_ssize_t defcount = defaults ? PyTuple_GET_SIZE(defaults.get()) : 0;
    if (nargs > argcount) {
        std::size_t kwonly_given = 0;
        for (std::size_t i = argcount; i < n; ++i)
            if (kind_of(f, i) == Kind::keyword_only && values(i)) ++kwonly_given;
        raise_too_many(f, defcount, nargs, kwonly_given);
    }

    // As CPython does: the missing positional arguments are reported before `__kwdefaults__` is read.
    const Py_ssize_t first_default = f->positional - defcount;
    std::vector<PyObject*> missing;  // borrowed from the names, which the function keeps
    for (std::size_t i = nargs; i < argcount; ++i) {
        if (values(i)) continue;
        if (static_cast<Py_ssize_t>(i) >= first_default)
            values(i) = Obj::borrow(positional_default(defaults.get(), first_default, i));
        else
            missing.push_back(param_name(f, i));
    }
    if (!missing.empty()) raise_missing(f, "positional", missing);
    // Read for each parameter, as CPython reads it, and held while it is searched.
    for (std::size_t i = argcount; i < n; ++i) {
        if (values(i)) continue;  // given, or the **kwargs dict
        if (Obj value = keyword_default(Obj::borrow_or_null(f->kwdefaults), param_name(f, i)))
            values(i) = std::move(value);
        else
            missing.push_back(param_name(f, i));
    }
    if (!missing.empty()) raise_missing(f, "keyword-only", missing);
    return out;
}

// A call counts against the recursion limit, as a call of the host's own C functions does: recursion
// through native functions ends in RecursionError, not in a C stack overflow.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (!enter_recursive_call(" while calling a Python object")) return nullptr;
    PyObject* result = guard([&] {
        FunctionObject* f = as_function(self);
        Args bound = bind(f, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
        if (f->coroutine) return start_coroutine(f->coroutine, std::move(bound));
        Obj result = f->body(bound);
        return result ? result : none();
    });
    leave_recursive_call();
    return result;
}

PyObject* function_descr_get(PyObject* self, PyObject* obj, PyObject*) {
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

PyObject* function_repr(PyObject* self) {
    return PyUnicode_FromFormat("<function %U at %p>", as_function(self)->qualname, self);
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->name);
    Py_VISIT(f->qualname);
    Py_VISIT(f->doc);
    Py_VISIT(f->module);
    Py_VISIT(f->annotations);
    Py_VISIT(f->type_params);
    Py_VISIT(f->defaults);
    Py_VISIT(f->kwdefaults);
    Py_VISIT(f->globals);
    Py_VISIT(f->dict);
    Py_VISIT(f->names);
    Py_VISIT(f->closure);
    Py_VISIT(f->owner);
    return 0;
}

// `__defaults__` and the binder's offsets change together, before the old tuple is released: its release
// may run a `__del__` that calls the function.
void replace_defaults(FunctionObject* f, PyObject* defaults) {
    PyObject* old = std::exchange(f->defaults, Py_XNewRef(defaults));
    update_binding(f);
    Py_XDECREF(old);
}

// Drops whatever may hold the function in a cycle. The names may be str subclasses that do: they become
// empty strings, as CPython's function does, so whatever still reaches the function can format it.
int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
    Py_SETREF(f->name, Py_GetConstant(Py_CONSTANT_EMPTY_STR));
    Py_SETREF(f->qualname, Py_GetConstant(Py_CONSTANT_EMPTY_STR));
    replace_defaults(f, nullptr);
    Py_CLEAR(f->doc);
    Py_CLEAR(f->module);
    Py_CLEAR(f->annotations);
    Py_CLEAR(f->type_params);
    Py_CLEAR(f->kwdefaults);
    Py_CLEAR(f->dict);
    Py_CLEAR(f->closure);
    Py_CLEAR(f->owner);
    return 0;
}

void function_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    FunctionObject* f = as_function(self);
    if (f->weakrefs) PyObject_ClearWeakRefs(self);
    function_clear(self);
    Py_CLEAR(f->name);
    Py_CLEAR(f->qualname);
    Py_CLEAR(f->names);
    Py_CLEAR(f->globals);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// `inspect.signature` reads this; it is built from the declared parameters and the current annotations and
// defaults, as `inspect.signature` shows a `def`: the annotations copied first, then `__defaults__` and
// `__kwdefaults__` read once and held. The lookups run Python code (a key's `__eq__`) that may replace any of
// those fields; the signature is still the one of the moment it was asked for.
PyObject* function_get_signature(PyObject* self, void*) {
    return guard([&] {
        FunctionObject* f = as_function(self);
        const HostObjects& h = host();
        Obj annotations = new_dict();
        if (const Obj current = Obj::borrow_or_null(f->annotations))
            check(PyDict_Merge(annotations.get(), current.get(), 1));
        const Obj defaults = Obj::borrow_or_null(f->defaults);
        const Obj kwdefaults = Obj::borrow_or_null(f->kwdefaults);
        auto annotation_of = [&](PyObject* key) -> Obj {
            Obj value = dict_get(annotations, key);
            return value ? value : h.parameter_empty;
        };
        // `inspect` gives `__defaults__[0]` to the parameter at `positional - len(__defaults__)`, counted from
        // the end when that is negative, as a slice is: a tuple longer than the parameters shows its first items
        // where a call takes its last ones.
        const Py_ssize_t unset = f->positional - (defaults ? PyTuple_GET_SIZE(defaults.get()) : 0);
        const Py_ssize_t first_shown = unset >= 0 ? unset : std::max<Py_ssize_t>(f->positional + unset, 0);
        Obj params = new_list();
        for (std::size_t i = 0; i < param_count(f); ++i) {
            const Obj name = Obj::borrow(param_name(f, i));
            const Kind kind = kind_of(f, i);
            const auto index = static_cast<Py_ssize_t>(i);
            Obj dflt = h.parameter_empty;
            if (kind == Kind::positional_or_keyword && index >= first_shown)
                dflt = Obj::borrow(PyTuple_GET_ITEM(defaults.get(), index - first_shown));
            if (kind == Kind::keyword_only)
                if (Obj value = keyword_default(kwdefaults, name.get())) dflt = value;
            const Obj& shown_kind = kind == Kind::positional_or_keyword ? h.positional_or_keyword
                                    : kind == Kind::keyword_only        ? h.keyword_only
                                                                        : h.var_keyword;
            list_append(params, call(h.parameter, {name, shown_kind},
                                     Kwargs{"default"_kw(dflt), "annotation"_kw(annotation_of(name.get()))}));
        }
        return call(h.signature, {params}, Kwargs{"return_annotation"_kw(annotation_of("return"_id))});
    });
}

int is_tuple(PyObject* o) { return PyTuple_Check(o); }
int is_dict(PyObject* o) { return PyDict_Check(o); }

// The value to store in a field that may be empty (`__defaults__`, `__kwdefaults__`, `__annotations__`):
// None and deletion empty it, anything else must be of the field's type.
bool admit_optional(PyObject*& value, int (*accepts)(PyObject*), const char* message) {
    if (value == Py_None) value = nullptr;
    if (!value || accepts(value)) return true;
    PyErr_SetString(PyExc_TypeError, message);
    return false;
}

// CPython audits reading and changing a function's defaults; so does this.
bool audit_change(PyObject* self, const char* attribute, PyObject* value) {
    const int rc = value ? PySys_Audit("object.__setattr__", "OsO", self, attribute, value)
                         : PySys_Audit("object.__delattr__", "Os", self, attribute);
    return rc == 0;
}

PyObject* read_defaults(PyObject* self, const char* attribute, PyObject* field) {
    if (PySys_Audit("object.__getattr__", "Os", self, attribute) < 0) return nullptr;
    return Py_NewRef(field ? field : Py_None);
}

PyObject* function_get_name(PyObject* self, void*) { return Py_NewRef(as_function(self)->name); }
int function_set_name(PyObject* self, PyObject* value, void*) {
    return assign_required(as_function(self)->name, value, is_text, "__name__ must be set to a string object");
}

PyObject* function_get_qualname(PyObject* self, void*) { return Py_NewRef(as_function(self)->qualname); }
int function_set_qualname(PyObject* self, PyObject* value, void*) {
    return assign_required(as_function(self)->qualname, value, is_text, "__qualname__ must be set to a string object");
}

PyObject* function_get_type_params(PyObject* self, void*) {
    PyObject* type_params = as_function(self)->type_params;
    return type_params ? Py_NewRef(type_params) : PyTuple_New(0);
}
int function_set_type_params(PyObject* self, PyObject* value, void*) {
    return assign_required(as_function(self)->type_params, value, is_tuple, "__type_params__ must be set to a tuple");
}

// An empty `__annotations__` is made when first read, and then kept, as a `def` keeps it.
PyObject* function_get_annotations(PyObject* self, void*) {
    FunctionObject* f = as_function(self);
    if (!f->annotations && !(f->annotations = PyDict_New())) return nullptr;
    return Py_NewRef(f->annotations);
}
int function_set_annotations(PyObject* self, PyObject* value, void*) {
    if (!admit_optional(value, is_dict, "__annotations__ must be set to a dict object")) return -1;
    Py_XSETREF(as_function(self)->annotations, Py_XNewRef(value));
    return 0;
}

PyObject* function_get_defaults(PyObject* self, void*) {
    return read_defaults(self, "__defaults__", as_function(self)->defaults);
}
int function_set_defaults(PyObject* self, PyObject* value, void*) {
    if (!admit_optional(value, is_tuple, "__defaults__ must be set to a tuple object") ||
        !audit_change(self, "__defaults__", value))
        return -1;
    replace_defaults(as_function(self), value);
    return 0;
}

PyObject* function_get_kwdefaults(PyObject* self, void*) {
    return read_defaults(self, "__kwdefaults__", as_function(self)->kwdefaults);
}
int function_set_kwdefaults(PyObject* self, PyObject* value, void*) {
    if (!admit_optional(value, is_dict, "__kwdefaults__ must be set to a dict object") ||
        !audit_change(self, "__kwdefaults__", value))
        return -1;
    Py_XSETREF(as_function(self)->kwdefaults, Py_XNewRef(value));
    return 0;
}

// `inspect.iscoroutinefunction` asks a function that is not an `async def` for this attribute. A native
// coroutine function answers it from its type, as an `async def` answers from its code: so it stays out of
// `__dict__`, and `functools.wraps` does not make a plain wrapper a coroutine function. Other values
// (`inspect.markcoroutinefunction` on a plain function) live in `__dict__`, as on a `def`.
[[gnu::cold]] [[noreturn]] void raise_no_marker(PyObject* self) {
    PyErr_Format(PyExc_AttributeError, "'%s' object has no attribute '%U'", Py_TYPE(self)->tp_name,
                 "_is_coroutine_marker"_id);
    throw_error();
}

PyObject* function_get_coroutine_marker(PyObject* self, void*) {
    return guard([&] {
        FunctionObject* f = as_function(self);
        if (f->dict)
            if (Obj marker = dict_get(Obj::borrow(f->dict), "_is_coroutine_marker"_id)) return marker;
        if (!f->coroutine) raise_no_marker(self);
        return host().coroutine_mark;
    });
}

int function_set_coroutine_marker(PyObject* self, PyObject* value, void*) {
    return guard_or(-1, [&] {
        Obj dict = Obj::steal(PyObject_GenericGetDict(self, nullptr));
        if (value) return check(PyDict_SetItem(dict.get(), "_is_coroutine_marker"_id, value));
        if (check(PyDict_Pop(dict.get(), "_is_coroutine_marker"_id, nullptr)) == 0) raise_no_marker(self);
        return 0;
    });
}

// Copied and pickled as Python's functions are: by qualified name, which pickle looks up in the module
// and checks to be this very function, while copy and deepcopy hand back the function itself. A function
// made at run time has `<locals>` in its name, and pickle refuses it as it refuses a nested `def`.
PyObject* function_reduce(PyObject* self, PyObject*) { return Py_NewRef(as_function(self)->qualname); }

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__name__", function_get_name, function_set_name, nullptr, nullptr},
    {"__qualname__", function_get_qualname, function_set_qualname, nullptr, nullptr},
    {"__defaults__", function_get_defaults, function_set_defaults, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, function_set_kwdefaults, nullptr, nullptr},
    {"__annotations__", function_get_annotations, function_set_annotations, nullptr, nullptr},
    {"__type_params__", function_get_type_params, function_set_type_params, nullptr, nullptr},
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {"_is_coroutine_marker", function_get_coroutine_marker, function_set_coroutine_marker, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// `__doc__` and `__module__` take any object, and read as None once deleted: the member kind CPython's own
// function uses for them. A heap type's own `__module__` is the entry in its dict, so `type(f).__module__`
// shows this descriptor too; the type is no more importable by name than the host's `function` is.
PyMemberDef function_members[] = {
    {"__doc__", T_OBJECT, offsetof(FunctionObject, doc), 0, nullptr},
    {"__module__", T_OBJECT, offsetof(FunctionObject, module), 0, nullptr},
    {"__globals__", Py_T_OBJECT_EX, offsetof(FunctionObject, globals), Py_READONLY, nullptr},
    {"__vectorcalloffset__", Py_T_PYSSIZET, offsetof(FunctionObject, vectorcall), Py_READONLY, nullptr},
    {"__dictoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, dict), Py_READONLY, nullptr},
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(FunctionObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot function_slots[] = {
    {Py_tp_call, reinterpret_cast<void*>(PyVectorcall_Call)},
    {Py_tp_descr_get, reinterpret_cast<void*>(function_descr_get)},
    {Py_tp_repr, reinterpret_cast<void*>(function_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(function_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(function_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(function_dealloc)},
    {Py_tp_methods, function_methods},
    {Py_tp_getset, function_getset},
    {Py_tp_members, function_members},
    {0, nullptr},
};

PyType_Spec function_spec = {
    .name = RT_TYPE_MODULE ".function",
    .basicsize = sizeof(FunctionObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR |
             Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = function_slots,
};

Obj default_object(const Default& d, const Obj*& next_object, const Obj* end) {
    switch (d.tag) {
        case Default::Tag::absent: break;  // never asked for: the parameter has no default
        case Default::Tag::none: return none();
        case Default::Tag::integer: return integer(d.integer_value);
        case Default::Tag::floating: return Obj::steal(PyFloat_FromDouble(d.float_value));
        case Default::Tag::text: return text(d.text_value);
        case Default::Tag::boolean: return boolean(d.integer_value != 0);
        case Default::Tag::object:
            if (next_object == end) {
                PyErr_SetString(PyExc_SystemError, "a parameter's object default was not supplied");
                throw_error();
            }
            return *next_object++;
    }
    return none();
}

}  // namespace

Obj Args::global(PyObject* name) const {
    PyObject* globals = as_function(function_.get())->globals;
    Obj value = dict_get(Obj::borrow(globals), name);
    if (value) return value;
    value = dict_get(host().builtins, name);
    if (value) return value;
    PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    throw_error();
}

namespace {

int globals_watcher = -1;
std::size_t global_name_count = 0;

// The table of each watched module dict; the map and its tables live for the process, and a table goes
// with its dict.
using GlobalsTables = std::unordered_map<PyObject*, GlobalsTable*, std::hash<PyObject*>, std::equal_to<PyObject*>,
                                         InterpreterAllocator<std::pair<PyObject* const, GlobalsTable*>>>;
GlobalsTables& globals_tables() {
    static auto* const tables = new GlobalsTables();
    return *tables;
}

int on_globals_event(PyDict_WatchEvent event, PyObject* dict, PyObject*, PyObject*) {
    auto& tables = globals_tables();
    auto found = tables.find(dict);
    if (found == tables.end()) return 0;
    if (event == PyDict_EVENT_DEALLOCATED) {
        // No function points to the table any more: each one keeps its globals dict alive.
        delete found->second;
        tables.erase(found);
    } else {
        ++found->second->epoch;
    }
    return 0;
}

GlobalsTable* table_of(PyObject* globals) {
    if (globals_watcher < 0) globals_watcher = check(PyDict_AddWatcher(on_globals_event));
    auto& tables = globals_tables();
    if (auto found = tables.find(globals); found != tables.end()) return found->second;
    check(PyDict_Watch(globals_watcher, globals));  // a watched dict without a table is harmless
    auto table = std::make_unique<GlobalsTable>();
    tables.emplace(globals, table.get());
    return table.release();
}

}  // namespace

std::size_t new_global_index() { return global_name_count++; }

Obj Args::global(GlobalName name) const {
    FunctionObject* f = as_function(function_.get());
    GlobalsTable& table = *f->table;
    if (name.index < table.entries.size()) {
        const GlobalsTable::Entry& entry = table.entries[name.index];
        if (entry.epoch == table.epoch) return Obj::borrow(entry.value);
    }
    // Read first: should the lookup itself change the dict (a key's `__eq__` may), the entry stays stale.
    const unsigned long long epoch = table.epoch;
    PyObject* value = nullptr;
    check(PyDict_GetItemRef(f->globals, name.name, &value));
    if (!value) return global(name.name);  // builtins and NameError: not cached
    if (name.index >= table.entries.size()) table.entries.resize(global_name_count);
    table.entries[name.index] = {value, epoch};
    return Obj::steal(value);
}

void Args::wrong_param_count(std::size_t named) const {
    PyErr_Format(PyExc_SystemError, "%U() names %zu parameters of %zu", qualname_of(as_function(function_.get())).get(),
                 named, size_);
    throw_error();
}

Obj Args::globals() const { return Obj::borrow(as_function(function_.get())->globals); }

Obj Args::closure() const { return Obj::borrow_or_null(as_function(function_.get())->closure); }

Obj Args::owner() const {
    PyObject* owner = as_function(function_.get())->owner;
    if (!owner) {
        PyErr_SetString(PyExc_RuntimeError, "super(): __class__ cell not found");
        throw_error();
    }
    return Obj::borrow(owner);
}

int Args::traverse(visitproc visit, void* arg) const {
    for (std::size_t i = 0; i < size_; ++i) Py_VISIT(slot(i).get());
    Py_VISIT(function_.get());
    return 0;
}

void init_function_types() {
    if (function_type) return;
    function_type = make_type(function_spec);
    init_coroutine_type();
}

// By the bodies, which are static functions: the `FunctionSpec` itself may be gone.
bool is_function_of(PyObject* o, const FunctionSpec& spec) {
    if (!is_native_function(o)) return false;
    const FunctionObject* f = as_function(o);
    return f->body == spec.body && f->coroutine == spec.coroutine;
}

bool is_native_function(PyObject* o) { return function_type && Py_TYPE(o) == function_type; }

namespace {

// A parameter list the binder cannot serve fails when its function is made, at import, as a `def` with the
// same mistake fails to compile; it would otherwise bind a placeholder or overrun the inline arguments.
void check_signature(const FunctionSpec& spec) {
    const Signature& sig = *spec.signature;
    const char* problem = nullptr;
    if (!spec.body == !spec.coroutine) problem = "needs exactly one of a body and a coroutine";
    if (sig.params.size() > max_params) problem = "declares more parameters than a native function can bind";
    bool seen_default = false, seen_keyword_only = false, seen_var_keyword = false;
    for (const Param& p : sig.params) {
        const bool has_default = p.default_value.tag != Default::Tag::absent;
        if (seen_var_keyword) problem = "declares a parameter after **kwargs";
        if (p.kind == Kind::positional_or_keyword) {
            if (seen_keyword_only) problem = "declares a positional parameter after a keyword-only one";
            if (seen_default && !has_default)
                problem = "declares a parameter without a default after one with a default";
            seen_default |= has_default;
        }
        seen_keyword_only |= p.kind == Kind::keyword_only;
        if (p.kind == Kind::var_keyword) {
            if (has_default) problem = "gives **kwargs a default";
            seen_var_keyword = true;
        }
    }
    if (problem) {
        PyErr_Format(PyExc_SystemError, "native function %s %s", spec.name, problem);
        throw_error();
    }
}

// The declared defaults as a `def` holds them: a tuple for the trailing positional parameters and a dict for
// the keyword-only ones, each null when there are none.
struct DeclaredDefaults {
    Obj positional;
    Obj keyword_only;
};

DeclaredDefaults declared_defaults(const Signature& sig, const Obj& names, std::initializer_list<Obj> objects) {
    DeclaredDefaults out;
    Py_ssize_t count = 0;
    for (const Param& p : sig.params)
        if (p.kind == Kind::positional_or_keyword && p.default_value.tag != Default::Tag::absent) ++count;
    if (count) out.positional = Obj::steal(PyTuple_New(count));
    const Obj* next_object = objects.begin();
    Py_ssize_t filled = 0;
    for (std::size_t i = 0; i < sig.params.size(); ++i) {
        const Param& p = sig.params[i];
        if (p.default_value.tag == Default::Tag::absent) continue;
        Obj value = default_object(p.default_value, next_object, objects.end());
        if (p.kind == Kind::positional_or_keyword) {
            PyTuple_SET_ITEM(out.positional.get(), filled++, value.release());
            continue;
        }
        if (!out.keyword_only) out.keyword_only = new_dict();
        dict_set(out.keyword_only, PyTuple_GET_ITEM(names.get(), static_cast<Py_ssize_t>(i)), value);
    }
    return out;
}

// The declared annotations, or null when there are none (read as a new empty dict, as for a `def`).
Obj declared_annotations(const Signature& sig) {
    Obj annotations;
    auto put = [&](const char* key, const char* value) {
        if (!annotations) annotations = new_dict();
        dict_set(annotations, key, text(value));
    };
    for (const Param& p : sig.params)
        if (p.annotation) put(p.name, p.annotation);
    if (sig.returns) put("return", sig.returns);
    return annotations;
}

Obj make_function_with_globals(const Obj& module_dict, const FunctionSpec& spec, std::initializer_list<Obj> defaults,
                               const Obj& closure) {
    const Signature& sig = *spec.signature;
    check_signature(spec);
    Obj names = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(sig.params.size())));
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(intern(sig.params[i].name)));
    DeclaredDefaults declared = declared_defaults(sig, names, defaults);
    Obj annotations = declared_annotations(sig);
    Obj name = Obj::borrow(intern(spec.name));
    Obj qualname = spec.qualname ? text(spec.qualname) : name;
    Obj doc = spec.doc ? text(spec.doc) : Obj();
    Obj module_name = dict_get(module_dict, "__name__"_id);

    GlobalsTable* table = table_of(module_dict.get());
    auto* f = PyObject_GC_New(FunctionObject, function_type);
    if (!f) throw_error();
    f->vectorcall = function_vectorcall;
    f->name = name.release();
    f->qualname = qualname.release();
    f->doc = doc.release();
    f->module = module_name.release();
    f->annotations = annotations.release();
    f->type_params = nullptr;
    f->defaults = declared.positional.release();
    f->kwdefaults = declared.keyword_only.release();
    f->globals = module_dict.new_ref();
    f->dict = nullptr;
    f->weakrefs = nullptr;
    f->body = spec.body;
    f->coroutine = spec.coroutine;
    f->names = names.release();
    f->positional = static_cast<Py_ssize_t>(positional_count(sig));
    f->var_keyword = var_keyword_index(sig);
    f->keyword_only = std::ranges::any_of(sig.params, [](const Param& p) { return p.kind == Kind::keyword_only; });
    update_binding(f);
    f->closure = closure ? closure.new_ref() : nullptr;
    f->owner = nullptr;
    f->table = table;
    Obj result = Obj::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(result.get());
    return result;
}

}  // namespace

Obj make_function(const Obj& module, const FunctionSpec& spec, std::initializer_list<Obj> defaults,
                  const Obj& closure) {
    init_function_types();
    return make_function_with_globals(module.attr("__dict__"_id), spec, defaults, closure);
}

Obj make_function_in(const Args& caller, const FunctionSpec& spec, std::initializer_list<Obj> defaults,
                     const Obj& closure) {
    return make_function_with_globals(caller.globals(), spec, defaults, closure);
}

void set_annotations(const Obj& function, const Obj& annotations) {
    check(function_set_annotations(function.get(), annotations.get(), nullptr));
}

Obj function_name(PyObject* f) { return Obj::borrow(as_function(f)->name); }

Obj function_qualname(PyObject* f) { return Obj::borrow(as_function(f)->qualname); }

void set_owner(const Obj& function, const Obj& cls) {
    if (!is_native_function(function.get())) return;
    FunctionObject* f = as_function(function.get());
    Py_XSETREF(f->owner, cls.new_ref());
}

}  // namespace rt
