// The finder and loader of the embedded modules, the path hook of the package directories, and the create
// and exec slots of the extension module.
//
// The host's import machinery does the bookkeeping (entering the module in `sys.modules` before its body
// runs, removing it when the body fails, binding it on its parent afterwards); this loader supplies
// ModuleSpecs that look like those of source modules and runs the C++ bodies. The package directories named by
// `__path__` are not on disk: the path hook claims them, so that what walks a package's `__path__`
// (pkgutil, pydoc) finds the embedded modules as it finds a source package's files.
#include "runtime/modules.h"

#include "runtime/host.h"
#include "runtime/iteration.h"

#include <algorithm>
#include <string>

namespace rt {

namespace {

// Names and paths are the host's str, surrogate escapes of undecodable bytes included: names are compared
// as str, and paths are joined and cut as str, so a directory keeps its spelling whatever bytes name it.
struct Importer {
    std::span<const ModuleEntry> table;
    PyObject* entries;    // {full name: index in the table}
    PyObject* directory;  // the top package's directory, named after it beside the extension module file
    PyObject* instance;   // the object on sys.meta_path
    // importlib.machinery.ModuleSpec, resolved once: the host asks finders for specs while it holds its
    // global import lock, and an import made there waits on a module lock whose holder may be waiting for
    // that global lock.
    PyObject* module_spec;
};

// Process-wide and deliberately leaked: it must outlive every module it served.
Importer* importer = nullptr;

// `sys.<name>`, which the import system reads; it may have been deleted.
Obj sys_attr(const char* name) {
    PyObject* value = PySys_GetObject(name);  // borrowed, and no exception set when missing
    if (!value) {
        PyErr_Format(PyExc_RuntimeError, "lost sys.%s", name);
        throw_error();
    }
    return Obj::borrow(value);
}

// The entry named `name`, or null: a dict look-up, on the hash the str keeps. A name with no UTF-8 form (a
// surrogate escape) equals no name of the table, so it is not found, as any other name that is not ours.
const ModuleEntry* find_entry(PyObject* name) {
    if (!PyUnicode_Check(name)) return nullptr;
    Obj index = dict_get(Obj::borrow(importer->entries), name);
    return index ? &importer->table[PyLong_AsSize_t(index.get())] : nullptr;
}

// Where the module's source file would be: "<directory>/core/strategy.py".
Obj file_of(const ModuleEntry& entry) {
    return Obj::steal(PyUnicode_FromFormat("%U/%s.py", importer->directory, entry.source));
}

// `path` up to its last slash ("" when it has none).
Obj directory_of(const Obj& path) {
    if (!PyUnicode_Check(path.get())) raise(PyExc_TypeError, "a module's file name must be a str");
    const Py_ssize_t slash = PyUnicode_FindChar(path.get(), '/', 0, PY_SSIZE_T_MAX, -1);
    return Obj::steal(PyUnicode_Substring(path.get(), 0, std::max<Py_ssize_t>(slash, 0)));
}

// The directory of a package: where its `__init__.py` would be, and what its `__path__` holds.
Obj package_directory(const ModuleEntry& package) { return directory_of(file_of(package)); }

Obj search_locations(const ModuleEntry& package) { return list({package_directory(package)}); }

// The full name of the package that holds `entry` ("" for the top package).
std::string_view parent_name(const ModuleEntry& entry) {
    const std::size_t dot = entry.name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : entry.name.substr(0, dot);
}

Obj make_spec(const ModuleEntry& entry) {
    Obj spec = call(importer->module_spec, {text(entry.name), Obj::borrow(importer->instance)},
                    Kwargs{"origin"_kw(file_of(entry)), "is_package"_kw(boolean(entry.is_package))});
    spec.set_attr("has_location"_id, Py_True);
    if (entry.is_package) spec.set_attr("submodule_search_locations"_id, search_locations(entry).get());
    return spec;
}

Obj new_module(const Obj& spec) { return Obj::steal(PyModule_NewObject(spec.attr("name"_id).get())); }

void run_body(const Obj& module, const ModuleEntry& entry) {
    // A source module's bytecode path would be filled in from the `.py` origin; there is none.
    module.set_attr("__cached__"_id, Py_None);
    module.set_attr("__builtins__"_id, PyEval_GetBuiltins());
    entry.body(module);
}

PyObject* importer_find_spec(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "path", "target", nullptr};
    PyObject *fullname = nullptr, *path = nullptr, *target = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|OO:find_spec", const_cast<char**>(keywords), &fullname, &path,
                                     &target))
        return nullptr;
    return guard([&] {
        const ModuleEntry* entry = find_entry(fullname);
        return entry ? make_spec(*entry) : none();
    });
}

PyObject* importer_create_module(PyObject*, PyObject* spec) {
    return guard([&] { return new_module(Obj::borrow(spec)); });
}

PyObject* importer_exec_module(PyObject*, PyObject* module_arg) {
    return guard([&] {
        Obj module = Obj::borrow(module_arg);
        Obj name = module.attr("__name__"_id);
        const ModuleEntry* entry = find_entry(name.get());
        if (!entry) {
            PyErr_Format(PyExc_ImportError, "no embedded module named %R", name.get());
            throw_error();
        }
        run_body(module, *entry);
        return none();
    });
}

PyMethodDef importer_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(importer_find_spec)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"create_module", importer_create_module, METH_O, nullptr},
    {"exec_module", importer_exec_module, METH_O, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot importer_slots[] = {
    {Py_tp_methods, importer_methods},
    {0, nullptr},
};

PyType_Spec importer_spec = {
    .name = RT_TYPE_MODULE ".EmbeddedModuleImporter",
    .basicsize = sizeof(PyObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = importer_slots,
};

// The path entry finder of one package directory. Its type is the path hook, as the zip importer's is:
// `EmbeddedPackageFinder(path)` makes the finder, or raises ImportError for a path that is not a package
// directory of the table, so that the path finder asks the next hook. The directory may also exist on
// disk, holding files an older install left there: what the table lacks is looked for among them, as a
// source package finds any file put in its directory.
struct PackageFinder {
    PyObject_HEAD
    const ModuleEntry* package;
    PyObject* on_disk;  // the finder the other path hooks make of the same directory, or null
};

PackageFinder* as_finder(PyObject* self) { return reinterpret_cast<PackageFinder*>(self); }

// The package whose `__path__` entry is exactly `path`, or null; no other spelling of it is claimed.
const ModuleEntry* package_at(PyObject* path) {
    if (!PyUnicode_Check(path)) return nullptr;
    for (const ModuleEntry& entry : importer->table)
        if (entry.is_package && PyUnicode_Compare(package_directory(entry).get(), path) == 0) return &entry;
    return nullptr;
}

// What the other path hooks make of `path`, tried in their order as the path finder tries them: a
// FileFinder when the directory is on disk, else nothing.
Obj finder_on_disk(PyObject* own_hook, PyObject* path) {
    Obj hooks = Obj::steal(PySequence_List(sys_attr("path_hooks").get()));  // a hook may change the list
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(hooks.get()); ++i) {
        PyObject* hook = PyList_GET_ITEM(hooks.get(), i);
        if (hook == own_hook) continue;
        if (PyObject* finder = PyObject_CallOneArg(hook, path)) return Obj::steal(finder);
        if (!PyErr_ExceptionMatches(PyExc_ImportError)) throw_error();
        PyErr_Clear();
    }
    return Obj();
}

PyObject* finder_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"path", nullptr};
    PyObject* path = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:EmbeddedPackageFinder", const_cast<char**>(keywords), &path))
        return nullptr;
    return guard([&] {
        const ModuleEntry* package = package_at(path);
        if (!package)
            raise_exception(call(PyExc_ImportError, {text("not a package directory of the embedded modules")},
                                 Kwargs{"path"_kw(Obj::borrow(path))}));
        Obj on_disk = finder_on_disk(reinterpret_cast<PyObject*>(type), path);
        Obj self = Obj::steal(type->tp_alloc(type, 0));
        as_finder(self.get())->package = package;
        as_finder(self.get())->on_disk = on_disk.release();
        return self;
    });
}

// `find_spec(fullname, target=None)`, as the path finder asks it: a module directly in this package.
PyObject* finder_find_spec(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"fullname", "target", nullptr};
    PyObject *fullname = nullptr, *target = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "U|O:find_spec", const_cast<char**>(keywords), &fullname, &target))
        return nullptr;
    return guard([&] {
        const PackageFinder* finder = as_finder(self);
        const ModuleEntry* entry = find_entry(fullname);
        if (entry && parent_name(*entry) == finder->package->name) return make_spec(*entry);
        if (!finder->on_disk) return none();
        return call_method(Obj::borrow(finder->on_disk), "find_spec"_id, {Obj::borrow(fullname), Obj::borrow(target)});
    });
}

// `iter_modules(prefix="")`, which pkgutil asks of a path entry finder: the (prefix + name, is package)
// pairs of the modules directly in this package, with the files on disk that the table lacks, by name.
PyObject* finder_iter_modules(PyObject* self, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"prefix", nullptr};
    PyObject* prefix = nullptr;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|U:iter_modules", const_cast<char**>(keywords), &prefix))
        return nullptr;
    return guard([&] {
        const PackageFinder* finder = as_finder(self);
        Obj found = new_dict();  // name: is a package; an embedded module wins over a file of its name
        if (finder->on_disk) {
            Obj listed = call(import("pkgutil").attr("iter_importer_modules"_id), {Obj::borrow(finder->on_disk)});
            check(PyDict_MergeFromSeq2(found.get(), listed.get(), 1));
        }
        for (const ModuleEntry& entry : importer->table)
            if (parent_name(entry) == finder->package->name)
                dict_set(found, text(entry.name.substr(entry.name.rfind('.') + 1)).get(), boolean(entry.is_package));
        Obj names = Obj::steal(PyDict_Keys(found.get()));
        check(PyList_Sort(names.get()));
        Obj modules = new_list();
        for_each(names.get(), [&](PyObject* name) {
            Obj full = prefix ? Obj::steal(PyUnicode_Concat(prefix, name)) : Obj::borrow(name);
            list_append(modules, tuple({full, dict_get(found, name)}));
        });
        return modules;
    });
}

int finder_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(as_finder(self)->on_disk);
    return 0;
}

int finder_clear(PyObject* self) {
    Py_CLEAR(as_finder(self)->on_disk);
    return 0;
}

void finder_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    finder_clear(self);
    type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef finder_methods[] = {
    {"find_spec", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_find_spec)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {"iter_modules", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(finder_iter_modules)),
     METH_VARARGS | METH_KEYWORDS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot finder_slots[] = {
    {Py_tp_new, reinterpret_cast<void*>(finder_new)},
    {Py_tp_traverse, reinterpret_cast<void*>(finder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(finder_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(finder_dealloc)},
    {Py_tp_methods, finder_methods},
    {0, nullptr},
};

PyType_Spec finder_spec = {
    .name = RT_TYPE_MODULE ".EmbeddedPackageFinder",
    .basicsize = sizeof(PackageFinder),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_HAVE_GC,
    .slots = finder_slots,
};

// The path hook goes first, as the zip importer's does, ahead of the file system's, which would refuse a
// package directory (it is not on disk) or serve only the files left in it. A package directory looked
// up before now still has what was found for it then (None, or a finder of those files) in
// sys.path_importer_cache: dropping the entries sends the next look-up through the hook.
void install_path_hook() {
    Obj hook = Obj::steal(PyType_FromSpec(&finder_spec));
    check(PyList_Insert(sys_attr("path_hooks").get(), 0, hook.get()));
    Obj cache = sys_attr("path_importer_cache");
    for (const ModuleEntry& entry : importer->table)
        if (entry.is_package) call_method(cache, "pop"_id, {package_directory(entry), none()});
}

// The finder's place on sys.meta_path: after the host's built-in and frozen importers, which serve only
// names of their own, and ahead of the path-based finder (or at the end of a shorter list).
constexpr Py_ssize_t finder_index = 2;

// First initialisation only: the finder goes ahead of the path-based finder, so an embedded module is
// found before any file of the same name on sys.path.
void install_importer(const Obj& spec, std::span<const ModuleEntry> table) {
    Obj entries = new_dict();
    for (std::size_t i = 0; i < table.size(); ++i)
        dict_set(entries, text(table[i].name).get(), integer(static_cast<long long>(i)));
    const std::string_view top = table.front().name;
    Obj directory = Obj::steal(PyUnicode_FromFormat("%U/%.*s", directory_of(spec.attr("origin"_id)).get(),
                                                    static_cast<int>(top.size()), top.data()));
    auto* state = new Importer{table, entries.release(), directory.release(), nullptr, nullptr};
    state->module_spec = import("importlib.machinery").attr("ModuleSpec"_id).release();
    auto* type = reinterpret_cast<PyTypeObject*>(check(PyType_FromSpec(&importer_spec)));
    state->instance = check(PyType_GenericAlloc(type, 0));
    Py_DECREF(type);  // the instance keeps its heap type alive
    importer = state;

    Obj meta_path = sys_attr("meta_path");
    const Py_ssize_t length = PyList_Size(meta_path.get());
    if (length < 0) throw_error();
    const Py_ssize_t index = std::min(length, finder_index);
    check(PyList_Insert(meta_path.get(), index, importer->instance));
    install_path_hook();
    watch_interpreter_exit();
}

// The importer's state is process-wide: its finder sits on one interpreter's sys.meta_path, and the
// package's types and names are made once. It serves the main interpreter alone. The host refuses the
// module in a subinterpreter that checks its extensions; one that checks nothing would otherwise get a
// package whose submodules cannot be found, or take the package away from the main interpreter.
void refuse_subinterpreters(const Obj& name) {
    if (PyInterpreterState_Get() == PyInterpreterState_Main()) return;
    PyErr_Format(PyExc_ImportError, "module %U does not support loading in subinterpreters", name.get());
    throw_error();
}

// The extension loader made this module from the .so file; give it what an embedded package carries.
// Returns the new spec, which stays marked as initialising until the body has run.
Obj adopt_package(const Obj& module) {
    const ModuleEntry& root = importer->table.front();
    Obj spec = make_spec(root);
    // Another thread importing the package (or a submodule) waits on the host's module lock only while
    // `__spec__._initializing` is true; the host set it on the ModuleSpec it made, and the new ModuleSpec
    // must carry it before it replaces that one, or such a thread would take the half-built module as whole.
    spec.set_attr("_initializing"_id, Py_True);
    // `__path__` dates from the module's creation and other threads may hold it already: the ModuleSpec
    // names that same list, as a source package's does.
    spec.set_attr("submodule_search_locations"_id, module.attr("__path__"_id).get());
    module.set_attr("__spec__"_id, spec.get());
    module.set_attr("__loader__"_id, importer->instance);
    module.set_attr("__file__"_id, spec.attr("origin"_id).get());
    module.set_attr("__package__"_id, text(root.name).get());
    return spec;
}

// What the host does with a module's ModuleSpec when its body ends, whether it completed or failed.
void end_initialising(const Obj& spec) noexcept {
    ErrorSetAside pending;
    if (PyObject_SetAttr(spec.get(), "_initializing"_id, Py_False) < 0) PyErr_Clear();
}

}  // namespace

PyObject* create_package(PyObject* spec_arg, std::span<const ModuleEntry> table) {
    return guard([&] {
        Obj spec = Obj::borrow(spec_arg);
        refuse_subinterpreters(spec.attr("name"_id));
        load_host_objects();
        if (!importer) install_importer(spec, table);
        Obj module = new_module(spec);
        module.set_attr("__path__"_id, search_locations(importer->table.front()).get());
        return module;
    });
}

int exec_package(PyObject* module_arg) {
    Obj spec;
    const int status = guard_or<int>(-1, [&] {
        Obj module = Obj::borrow(module_arg);
        spec = adopt_package(module);
        run_body(module, importer->table.front());
        return 0;
    });
    if (spec) end_initialising(spec);
    return status;
}

void from_import(const Obj& module, const char* source, std::initializer_list<const char*> names) {
    for (const char* n : names) module.set_attr(n, import_from(source, n));
}

void import_module(const Obj& module, const char* source) {
    std::string_view full(source);
    const std::string top(full.substr(0, full.find('.')));
    Obj imported = import(source);
    module.set_attr(top.c_str(), full.find('.') == std::string_view::npos ? imported : import(top.c_str()));
}

void set_all(const Obj& module, std::initializer_list<const char*> names) {
    Obj all = new_list();
    for (const char* n : names) list_append(all, text(n));
    module.set_attr("__all__"_id, all.get());
}

}  // namespace rt
