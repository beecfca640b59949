// The extension module's entry point and the table of the modules it serves.
#include "orvo_rag/modules.h"

namespace orvo_rag {

namespace {

// Sorted by full name (code-point order); the package itself comes first.
constexpr rt::ModuleEntry modules[] = {
    {"orvo_rag", true, package::body, "__init__"},
    {"orvo_rag.blocks", true, blocks::package::body, "blocks/__init__"},
    {"orvo_rag.blocks.retrieval", true, blocks::retrieval::package::body, "blocks/retrieval/__init__"},
    {"orvo_rag.blocks.retrieval._types", false, blocks::retrieval::types::body, "blocks/retrieval/_types"},
    {"orvo_rag.blocks.retrieval.agentic_retrieval_pipeline", false, blocks::retrieval::agentic_retrieval_pipeline::body,
     "blocks/retrieval/agentic_retrieval_pipeline"},
    {"orvo_rag.blocks.retrieval.query_expansion", false, blocks::retrieval::query_expansion::body,
     "blocks/retrieval/query_expansion"},
    {"orvo_rag.blocks.retrieval.steps", false, blocks::retrieval::steps::body, "blocks/retrieval/steps"},
    {"orvo_rag.blocks.retrieval.utils", false, blocks::retrieval::utils::body, "blocks/retrieval/utils"},
    {"orvo_rag.blocks.routing", true, blocks::routing::package::body, "blocks/routing/__init__"},
    {"orvo_rag.blocks.routing._types", false, blocks::routing::types::body, "blocks/routing/_types"},
    {"orvo_rag.blocks.routing.multi_query_routing_pipeline", false, blocks::routing::multi_query_routing_pipeline::body,
     "blocks/routing/multi_query_routing_pipeline"},
    {"orvo_rag.constants", false, constants::body, "constants"},
    {"orvo_rag.core", true, core::package::body, "core/__init__"},
    {"orvo_rag.core.composite_strategy", false, core::composite_strategy::body, "core/composite_strategy"},
    {"orvo_rag.core.state", false, core::state::body, "core/state"},
    {"orvo_rag.core.strategy", false, core::strategy::body, "core/strategy"},
    {"orvo_rag.core.uses", false, core::uses::body, "core/uses"},
    {"orvo_rag.error_handler", false, error_handler::body, "error_handler"},
    {"orvo_rag.exceptions", false, exceptions::body, "exceptions"},
    {"orvo_rag.query", false, query::body, "query"},
    {"orvo_rag.strategies", true, strategies::package::body, "strategies/__init__"},
    {"orvo_rag.strategies.crag", false, strategies::crag::body, "strategies/crag"},
    {"orvo_rag.strategies.map_reduce_rag", false, strategies::map_reduce_rag::body, "strategies/map_reduce_rag"},
    {"orvo_rag.strategies.naive_rag", false, strategies::naive_rag::body, "strategies/naive_rag"},
    {"orvo_rag.strategies.routed_strategy", false, strategies::routed_strategy::body, "strategies/routed_strategy"},
};

// Checked at compile time, so a misordered entry fails the build instead of an import.
// rt::is_module_table enforces the order the message names: sorted by full name, the package
// first, each parent before its children.
static_assert(rt::is_module_table(modules),
              "the module table must be sorted by name, the package first, parents first");

// The Py_mod_create hook. It builds the package object from the import spec and hands the whole
// table to rt::create_package. The PyModuleDef argument is not used.
PyObject* create_orvo_rag(PyObject* spec, PyModuleDef*) { return rt::create_package(spec, modules); }

// The Py_mod_exec hook, which CPython calls after the create hook. Under the slot protocol it
// returns 0 on success and -1 with an exception set.
int exec_orvo_rag(PyObject* module) { return rt::exec_package(module); }

// Multi-phase initialisation. CPython requires the list to end with the zero sentinel slot, and
// stops reading there.
PyModuleDef_Slot slots[] = {
    {Py_mod_create, reinterpret_cast<void*>(create_orvo_rag)},
    {Py_mod_exec, reinterpret_cast<void*>(exec_orvo_rag)},
    // The importer and the package's types are process-wide, and pydantic-core, which the bodies import,
    // does not load in an isolated subinterpreter either.
    {Py_mod_multiple_interpreters, Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED},
    {0, nullptr},
};

// m_size 0 means the module keeps no per-module state block. m_methods is null because
// module-level functions are made by the bodies through make_function. CPython drives the slots
// because m_slots is set.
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

// For multi-phase initialisation, PyModuleDef_Init returns the definition itself, not a module.
// The import system finds this entry point only under the name PyInit_ followed by the extension's
// name.
PyMODINIT_FUNC PyInit_orvo_rag() { return PyModuleDef_Init(&orvo_rag::definition); }
