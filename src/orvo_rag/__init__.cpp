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
    from_import(module, "orvo_rag.blocks.routing",
                {"MultiQueryRoutingPipeline", "MultiQueryRoutingState", "OnEmptyDecompositionPolicy", "SubQueryRoute"});
    from_import(module, "orvo_rag.constants", {"StateKeys"});
    from_import(module, "orvo_rag.core", {"CompositeStrategy", "Strategy", "StrategyMeta", "StrategyState", "uses"});
    from_import(module, "orvo_rag.exceptions",
                {"BaseRAGError", "RAGNotImplementedError", "RAGRuntimeError", "RAGTypeError", "RAGValueError",
                 "SyncCallInEventLoopError"});
    from_import(module, "orvo_rag.query", {"query"});
    set_all(module, {"BaseRAGError", "CompositeStrategy", "MultiQueryRoutingPipeline", "MultiQueryRoutingState",
                     "OnEmptyDecompositionPolicy", "RAGNotImplementedError", "RAGRuntimeError", "RAGTypeError",
                     "RAGValueError", "StateKeys", "Strategy", "StrategyMeta", "StrategyState", "SubQueryRoute",
                     "SyncCallInEventLoopError", "query", "uses"});
}

}  // namespace orvo_rag::package
