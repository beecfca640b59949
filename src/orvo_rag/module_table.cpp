// The extension module's entry point and the table of the modules it serves.
#include "orvo_rag/modules.h"

#include <array>

namespace orvo_rag {

namespace {

// Sorted by full name (code-point order); the package itself comes first.
constexpr rt::ModuleEntry modules[] = {
    {"orvo_rag", true, package::body, "__init__"},
    {"orvo_rag.constants", false, constants::body, "constants"},
    {"orvo_rag.core", true, core::package::body, "core/__init__"},
    {"orvo_rag.core.state", false, core::state::body, "core/state"},
    {"orvo_rag.core.uses", false, core::uses::body, "core/uses"},
    {"orvo_rag.error_handler", false, error_handler::body, "error_handler"},
    {"orvo_rag.exceptions", false, exceptions::body, "exceptions"},
};

int exec_orvo_rag(PyObject* module) {
    return rt::exec_package(module, modules);
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_orvo_rag)},
    {0, nullptr},
};

PyModuleDef definition = {
    .m_base = PyModuleDef_HEAD_INIT,
    .m_name = "orvo_rag",
    .m_doc = nullptr,
    .m_size = 0,
    .m_methods = nullptr,
    .m_slots = slots,
};

}  // namespace

}  // namespace orvo_rag

PyMODINIT_FUNC __attribute__((visibility("default"))) PyInit_orvo_rag() {
    return PyModuleDef_Init(&orvo_rag::definition);
}
