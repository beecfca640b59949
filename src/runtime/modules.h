// Serving a whole package out of one extension module: the module table and its finder and loader.
#pragma once

#include "runtime/py.h"

#include <span>
#include <string_view>

namespace rt {

// A module body fills the new module exactly as its source would, top to bottom: `__doc__`, the imports bound
// as globals in order, the definitions in order, then what it publishes (`__all__`).
using ModuleBody = void (*)(const Obj& module);

struct ModuleEntry {
    std::string_view name;  // full dotted name
    bool is_package;
    ModuleBody body;
    const char* source;  // path below the package directory, without the suffix ("core/strategy")
};

// What the finder relies on, for a `static_assert` beside the table: names strictly sorted (so none is
// there twice), the package itself first, and every other module's parent a package of the table.
constexpr bool is_module_table(std::span<const ModuleEntry> table) {
    if (table.empty() || !table.front().is_package || table.front().name.find('.') != std::string_view::npos)
        return false;
    for (std::size_t i = 1; i < table.size(); ++i) {
        if (!(table[i - 1].name < table[i].name)) return false;
        const std::string_view name = table[i].name;
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos) return false;
        bool parent_is_package = false;
        for (std::size_t j = 0; j < i; ++j)
            if (table[j].name == name.substr(0, dot)) parent_is_package = table[j].is_package;
        if (!parent_is_package) return false;
    }
    return true;
}

// The create slot of the extension module. `table` is sorted by name and its first entry is the package
// itself. On the first call in the process it puts the finder and loader of `table` on `sys.meta_path`
// and the hook of its package directories on `sys.path_hooks`. It returns the new package module with
// its `__path__`, so that the package is one from the moment the host enters it in `sys.modules` (before
// the exec slot runs, while other threads may already import its submodules). Returns null with an
// ImportError set in a subinterpreter: the importer serves the main interpreter only.
PyObject* create_package(PyObject* spec, std::span<const ModuleEntry> table);

// The exec slot of the extension module: gives `module` the attributes of an embedded package and runs
// the package body. Returns 0, or -1 with the body's exception set, as the host expects of a `Py_mod_exec`
// slot.
int exec_package(PyObject* module);

// `from source import a, b, ...` in a module body: each name bound as a global of `module`, in order.
void from_import(const Obj& module, const char* source, std::initializer_list<const char*> names);
// `import source` in a module body: binds the top-level name, as the statement does.
void import_module(const Obj& module, const char* source);

// `name = value` in a module body: binds `value` as a module global.
inline void set_global(const Obj& module, const char* name, const Obj& value) { module.set_attr(name, value); }

// `__all__ = [...]` at the end of a module body: a new list of the published names, in the order given.
void set_all(const Obj& module, std::initializer_list<const char*> names);

}  // namespace rt
