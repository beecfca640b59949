// The native function type: argument binding with the host's error texts, metadata, method binding.
#include "runtime/function.h"

#include "runtime/coroutine.h"

#include <structmember.h>

#include <cstring>
#include <memory>
#include <unordered_map>

namespace rt {

namespace {

struct FunctionObject {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    PyObject* dict;  // __name__, __qualname__, __module__, __doc__, __annotations__, __globals__, ...
    PyObject* weakrefs;
    const FunctionSpec* spec;
    PyObject* names;         // tuple of the parameters' interned names, for identity matches of keywords
    Py_ssize_t positional;   // how many positional-or-keyword parameters lead the list
    Py_ssize_t var_keyword;  // index of the **kwargs parameter, or -1
    Py_ssize_t required;     // positional arguments a call needs; larger than any call when a keyword is required
    PyObject* defaults;      // tuple, one entry per parameter (Ellipsis where there is none)
    PyObject* closure;
    PyObject* owner;
    PyObject* globals;
    struct GlobalsTable* table;  // the cache of `globals`, shared with every function of the same module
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

// How many positional arguments a call must pass (those before the first default), or more than any call
// can pass when a keyword-only parameter has no default: such a function is always bound by name.
Py_ssize_t required_count(const Signature& sig) {
    Py_ssize_t n = 0;
    for (const Param& p : sig.params) {
        if (p.default_value.tag != Default::Tag::absent || p.kind == Kind::var_keyword) continue;
        if (p.kind == Kind::keyword_only) return PY_SSIZE_T_MAX;
        ++n;
    }
    return n;
}

Py_ssize_t var_keyword_index(const Signature& sig) {
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        if (sig.params[i].kind == Kind::var_keyword) return static_cast<Py_ssize_t>(i);
    return -1;
}

Obj qualname_of(FunctionObject* f) {
    Obj q = dict_get(Obj::borrow(f->dict), "__qualname__"_id);
    return q ? q : text(f->spec->name);
}

// The natural-language list of missing names: 'a'; 'a' and 'b'; 'a', 'b', and 'c'.
[[noreturn]] void raise_missing(FunctionObject* f, const char* kind, const std::vector<const char*>& names) {
    std::string joined;
    const std::size_t n = names.size();
    for (std::size_t i = 0; i < n; ++i) {
        if (i) joined += (n == 2) ? " and " : (i == n - 1 ? ", and " : ", ");
        joined += "'";
        joined += names[i];
        joined += "'";
    }
    Obj q = qualname_of(f);
    PyErr_Format(PyExc_TypeError, "%U() missing %zd required %s argument%s: %s", q.get(), static_cast<Py_ssize_t>(n),
                 kind, n == 1 ? "" : "s", joined.c_str());
    throw_error();
}

[[noreturn]] void raise_too_many(FunctionObject* f, std::size_t given, std::size_t kwonly_given) {
    const Signature& sig = *f->spec->signature;
    const std::size_t argcount = positional_count(sig);
    std::size_t defcount = 0;
    for (const Param& p : sig.params)
        if (p.kind == Kind::positional_or_keyword && p.default_value.tag != Default::Tag::absent) ++defcount;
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

// The host's text for an unknown keyword, with its "Did you mean" hint: the parameter name closest to the
// unknown one by the host's own measure (`_suggestions`, the module its tracebacks use), when one is near.
[[noreturn]] void raise_unexpected_keyword(FunctionObject* f, PyObject* key) {
    Obj suggestion;
    try {
        Obj names = new_list();
        for (const Param& p : f->spec->signature->params)
            if (p.kind != Kind::var_keyword) list_append(names, text(p.name));
        suggestion = call(import("_suggestions").attr("_generate_suggestions"_id), {names, Obj::borrow(key)});
    } catch (const Error&) {
        // Only the hint is lost; the error below is still the right one.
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
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (i == f->var_keyword) continue;
        const int equal = PyUnicode_Compare(PyTuple_GET_ITEM(f->names, i), key);
        if (equal == 0) return i;
        if (equal == -1 && PyErr_Occurred()) throw_error();
    }
    return -1;
}

// The common call, positional arguments alone: the parameters they do not reach take their defaults, and
// nothing is looked up by name.
Args bind_positional(FunctionObject* f, PyObject* const* args, std::size_t nargs) {
    const std::size_t n = static_cast<std::size_t>(PyTuple_GET_SIZE(f->defaults));
    Args out;
    FunctionAccess::function(out) = Obj::borrow(reinterpret_cast<PyObject*>(f));
    for (std::size_t i = 0; i < nargs; ++i) FunctionAccess::append(out, args[i]);
    for (std::size_t i = nargs; i < n; ++i) {
        if (static_cast<Py_ssize_t>(i) == f->var_keyword)
            FunctionAccess::append(out, new_dict().get());
        else
            FunctionAccess::append(out, PyTuple_GET_ITEM(f->defaults, i));
    }
    return out;
}

Args bind(FunctionObject* f, PyObject* const* args, std::size_t nargs, PyObject* kwnames) {
    if (!kwnames && static_cast<Py_ssize_t>(nargs) >= f->required && static_cast<Py_ssize_t>(nargs) <= f->positional)
        return bind_positional(f, args, nargs);
    const Signature& sig = *f->spec->signature;
    const std::size_t n = sig.params.size();
    const std::size_t argcount = static_cast<std::size_t>(f->positional);
    Args out;
    FunctionAccess::resize(out, n);
    Args& values = out;
    FunctionAccess::function(out) = Obj::borrow(reinterpret_cast<PyObject*>(f));

    const std::ptrdiff_t var_kw = f->var_keyword;
    if (var_kw >= 0) values[static_cast<std::size_t>(var_kw)] = new_dict();

    for (std::size_t i = 0; i < nargs && i < argcount; ++i) values[i] = Obj::borrow(args[i]);

    const std::size_t nkw = kwnames ? static_cast<std::size_t>(PyTuple_GET_SIZE(kwnames)) : 0;
    for (std::size_t k = 0; k < nkw; ++k) {
        PyObject* key = PyTuple_GET_ITEM(kwnames, k);
        PyObject* value = args[nargs + k];
        const std::ptrdiff_t idx = find_param(f, key);
        if (idx < 0) {
            if (var_kw < 0) raise_unexpected_keyword(f, key);
            check(PyDict_SetItem(values[static_cast<std::size_t>(var_kw)].get(), key, value));
            continue;
        }
        Obj& slot = values[static_cast<std::size_t>(idx)];
        if (slot) {
            Obj q = qualname_of(f);
            PyErr_Format(PyExc_TypeError, "%U() got multiple values for argument '%S'", q.get(), key);
            throw_error();
        }
        slot = Obj::borrow(value);
    }

    if (nargs > argcount) {
        std::size_t kwonly_given = 0;
        for (std::size_t i = 0; i < n; ++i)
            if (sig.params[i].kind == Kind::keyword_only && values[i]) ++kwonly_given;
        raise_too_many(f, nargs, kwonly_given);
    }

    std::vector<const char*> missing_positional, missing_keyword;
    for (std::size_t i = 0; i < n; ++i) {
        if (values[i]) continue;
        if (sig.params[i].default_value.tag != Default::Tag::absent) {
            values[i] = Obj::borrow(PyTuple_GET_ITEM(f->defaults, i));
            continue;
        }
        (sig.params[i].kind == Kind::keyword_only ? missing_keyword : missing_positional).push_back(sig.params[i].name);
    }
    if (!missing_positional.empty()) raise_missing(f, "positional", missing_positional);
    if (!missing_keyword.empty()) raise_missing(f, "keyword-only", missing_keyword);
    return out;
}

// A call counts against the recursion limit, as a call of the host's own C functions does: recursion
// through native functions ends in RecursionError, not in a C stack overflow.
PyObject* function_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    if (!enter_recursive_call(" while calling a Python object")) return nullptr;
    PyObject* result = guard([&] {
        FunctionObject* f = as_function(self);
        Args bound = bind(f, args, static_cast<std::size_t>(PyVectorcall_NARGS(nargsf)), kwnames);
        if (f->spec->coroutine) return start_coroutine(f->spec->coroutine, std::move(bound));
        Obj result = f->spec->body(bound);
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
    return guard([&] {
        Obj q = qualname_of(as_function(self));
        return Obj::steal(PyUnicode_FromFormat("<function %U at %p>", q.get(), self));
    });
}

int function_traverse(PyObject* self, visitproc visit, void* arg) {
    FunctionObject* f = as_function(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(f->dict);
    Py_VISIT(f->defaults);
    Py_VISIT(f->names);
    Py_VISIT(f->closure);
    Py_VISIT(f->owner);
    Py_VISIT(f->globals);
    return 0;
}

int function_clear(PyObject* self) {
    FunctionObject* f = as_function(self);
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
    Py_CLEAR(f->defaults);
    Py_CLEAR(f->names);
    Py_CLEAR(f->globals);
    tp->tp_free(self);
    Py_DECREF(tp);
}

// `inspect.signature` reads this; it is built from the declared parameters and the current annotations.
PyObject* function_get_signature(PyObject* self, void*) {
    return guard([&] {
        FunctionObject* f = as_function(self);
        const Signature& sig = *f->spec->signature;
        Obj inspect = import("inspect");
        Obj parameter = inspect.attr("Parameter"_id);
        Obj empty = parameter.attr("empty"_id);
        Obj annotations = dict_get(Obj::borrow(f->dict), "__annotations__"_id);
        auto annotation_of = [&](const char* key) -> Obj {
            if (!annotations || !PyDict_Check(annotations.get())) return empty;
            PyObject* v = nullptr;
            check(PyDict_GetItemStringRef(annotations.get(), key, &v));
            return v ? Obj::steal(v) : empty;
        };
        Obj params = new_list();
        for (std::size_t i = 0; i < sig.params.size(); ++i) {
            const Param& p = sig.params[i];
            Obj kind = parameter.attr(p.kind == Kind::positional_or_keyword ? "POSITIONAL_OR_KEYWORD"_id
                                      : p.kind == Kind::keyword_only        ? "KEYWORD_ONLY"_id
                                                                            : "VAR_KEYWORD"_id);
            Obj dflt =
                p.default_value.tag == Default::Tag::absent ? empty : Obj::borrow(PyTuple_GET_ITEM(f->defaults, i));
            list_append(params, call(parameter, {text(p.name), kind},
                                     Kwargs{"default"_kw(dflt), "annotation"_kw(annotation_of(p.name))}));
        }
        return call(inspect.attr("Signature"_id), {params}, Kwargs{"return_annotation"_kw(annotation_of("return"))});
    });
}

// What a `def` with the same parameters has: the defaults of the trailing positional parameters as a
// tuple, and those of the keyword-only ones as a dict; None where there are none.
PyObject* function_get_defaults(PyObject* self, void*) {
    return guard([&] {
        FunctionObject* f = as_function(self);
        const Signature& sig = *f->spec->signature;
        Py_ssize_t first = f->positional;
        while (first > 0 && sig.params[first - 1].default_value.tag != Default::Tag::absent) --first;
        if (first == f->positional) return none();
        return Obj::steal(PyTuple_GetSlice(f->defaults, first, f->positional));
    });
}

PyObject* function_get_kwdefaults(PyObject* self, void*) {
    return guard([&] {
        FunctionObject* f = as_function(self);
        const Signature& sig = *f->spec->signature;
        Obj kwdefaults;
        for (std::size_t i = 0; i < sig.params.size(); ++i) {
            if (sig.params[i].kind != Kind::keyword_only || sig.params[i].default_value.tag == Default::Tag::absent)
                continue;
            if (!kwdefaults) kwdefaults = new_dict();
            dict_set(kwdefaults, PyTuple_GET_ITEM(f->names, i), Obj::borrow(PyTuple_GET_ITEM(f->defaults, i)));
        }
        return kwdefaults ? kwdefaults : none();
    });
}

// Copied and pickled as Python's functions are: by qualified name, which pickle looks up in the module
// and checks to be this very function, while copy and deepcopy hand back the function itself. A function
// made at run time has `<locals>` in its name, and pickle refuses it as it refuses a nested `def`.
PyObject* function_reduce(PyObject* self, PyObject*) {
    return guard([&] { return qualname_of(as_function(self)); });
}

PyMethodDef function_methods[] = {
    {"__reduce__", function_reduce, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef function_getset[] = {
    {"__dict__", PyObject_GenericGetDict, PyObject_GenericSetDict, nullptr, nullptr},
    {"__signature__", function_get_signature, nullptr, nullptr, nullptr},
    {"__defaults__", function_get_defaults, nullptr, nullptr, nullptr},
    {"__kwdefaults__", function_get_kwdefaults, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef function_members[] = {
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
        case Default::Tag::absent: return Obj::borrow(Py_Ellipsis);  // placeholder, never handed out
        case Default::Tag::none: return none();
        case Default::Tag::integer: return integer(d.integer_value);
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
    static PyObject* const builtins = PyModule_GetDict(check(PyImport_ImportModule("builtins")));  // kept for good
    value = dict_get(Obj::borrow(builtins), name);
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

bool is_function_of(PyObject* o, const FunctionSpec& spec) {
    return is_native_function(o) && as_function(o)->spec == &spec;
}

bool is_native_function(PyObject* o) { return function_type && Py_TYPE(o) == function_type; }

namespace {

// A parameter list the binder cannot serve fails when its function is made, at import, as a `def` with the
// same mistake fails to compile; it would otherwise bind a placeholder or overrun the inline arguments.
void check_signature(const FunctionSpec& spec) {
    const Signature& sig = *spec.signature;
    const char* problem = nullptr;
    if (sig.params.size() > max_params) problem = "declares more parameters than a native function can bind";
    bool seen_default = false, seen_keyword_only = false, seen_var_keyword = false;
    for (const Param& p : sig.params) {
        const bool has_default = p.default_value.tag != Default::Tag::absent;
        if (seen_var_keyword) problem = "declares a parameter after **kwargs";
        if (p.kind == Kind::positional_or_keyword) {
            if (seen_keyword_only) problem = "declares a positional parameter after a keyword-only one";
            if (seen_default && !has_default) problem = "declares a parameter without a default after one with a default";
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

Obj make_function_with_globals(const Obj& module_dict, const FunctionSpec& spec, std::initializer_list<Obj> defaults,
                               const Obj& closure) {
    const Signature& sig = *spec.signature;
    check_signature(spec);
    Obj names = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(sig.params.size())));
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        PyTuple_SET_ITEM(names.get(), i, Py_NewRef(intern(sig.params[i].name)));
    Obj defaults_tuple = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(sig.params.size())));
    const Obj* next_object = defaults.begin();
    for (std::size_t i = 0; i < sig.params.size(); ++i)
        PyTuple_SET_ITEM(defaults_tuple.get(), i,
                         default_object(sig.params[i].default_value, next_object, defaults.end()).release());

    Obj annotations = new_dict();
    for (const Param& p : sig.params)
        if (p.annotation) dict_set(annotations, p.name, text(p.annotation));
    if (sig.returns) dict_set(annotations, "return", text(sig.returns));

    Obj dict = new_dict();
    dict_set(dict, "__name__"_id, text(spec.name));
    dict_set(dict, "__qualname__"_id, text(spec.qualname ? spec.qualname : spec.name));
    Obj module_name = dict_get(module_dict, "__name__"_id);
    dict_set(dict, "__module__"_id, module_name ? module_name : none());
    dict_set(dict, "__doc__"_id, spec.doc ? text(spec.doc) : none());
    dict_set(dict, "__annotations__"_id, annotations);
    dict_set(dict, "__globals__"_id, module_dict);

    GlobalsTable* table = table_of(module_dict.get());
    auto* f = PyObject_GC_New(FunctionObject, function_type);
    if (!f) throw_error();
    f->vectorcall = function_vectorcall;
    f->dict = dict.release();
    f->weakrefs = nullptr;
    f->spec = &spec;
    f->names = names.release();
    f->positional = static_cast<Py_ssize_t>(positional_count(sig));
    f->var_keyword = var_keyword_index(sig);
    f->required = required_count(sig);
    f->defaults = defaults_tuple.release();
    f->closure = closure ? closure.new_ref() : nullptr;
    f->owner = nullptr;
    f->globals = module_dict.new_ref();
    f->table = table;
    Obj result = Obj::steal(reinterpret_cast<PyObject*>(f));
    PyObject_GC_Track(result.get());
    if (spec.coroutine) {
        // What `inspect.iscoroutinefunction` looks for on functions that are not `async def`.
        Obj marker = import("inspect").attr("markcoroutinefunction"_id);
        call(marker, {result});
    }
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
    function.set_attr("__annotations__"_id, annotations.get());
}

void set_owner(const Obj& function, const Obj& cls) {
    if (!is_native_function(function.get())) return;
    FunctionObject* f = as_function(function.get());
    Py_XSETREF(f->owner, cls.new_ref());
}

}  // namespace rt
