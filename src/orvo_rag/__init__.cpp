// Body of the package `orvo_rag`: its documentation, its imports in load order, and `__all__`.
#include "orvo_rag/modules.h"

namespace orvo_rag::package {

using namespace rt;

namespace {

constexpr const char* package_doc = R"(ORVO RAG: Retrieval-Augmented Generation for Gen AI.

A library of RAG pipeline builders and presets for Gen AI applications.

References:
    NONE
)";

}  // namespace

// The preset strategies and the retrieval blocks are left out on purpose: they load on first use.
void body(const Obj& module) {
    module.set_attr("__doc__", text(package_doc));
    module.set_attr("__package__", text("orvo_rag"));
    from_import(module, "orvo_rag.blocks.routing",
                {"MultiQueryRoutingPipeline", "MultiQueryRoutingState", "OnEmptyDecompositionPolicy", "SubQueryRoute"});
    from_import(module, "orvo_rag.constants", {"StateKeys"});
    from_import(module, "orvo_rag.core", {"CompositeStrategy", "Strategy", "StrategyMeta", "StrategyState", "uses"});
    from_import(module, "orvo_rag.exceptions",
                {"BaseRAGError", "RAGNotImplementedError", "RAGRuntimeError", "RAGTypeError", "RAGValueError",
                 "SyncCallInEventLoopError"});
    from_import(module, "orvo_rag.query", {"query"});
    module.set_attr("__all__",
                    list({text("BaseRAGError"), text("CompositeStrategy"), text("MultiQueryRoutingPipeline"),
                          text("MultiQueryRoutingState"), text("OnEmptyDecompositionPolicy"),
                          text("RAGNotImplementedError"), text("RAGRuntimeError"), text("RAGTypeError"),
                          text("RAGValueError"), text("StateKeys"), text("Strategy"), text("StrategyMeta"),
                          text("StrategyState"), text("SubQueryRoute"), text("SyncCallInEventLoopError"),
                          text("query"), text("uses")}));
}

}  // namespace orvo_rag::package
