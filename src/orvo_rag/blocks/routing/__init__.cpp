// Body of the package `orvo_rag.blocks.routing`: the multi-query routing block's public names.
#include "orvo_rag/modules.h"

namespace orvo_rag::blocks::routing::package {

using namespace rt;

// Re-exports names from `_types` and the pipeline module. `set_all` limits a star import to these
// four names, which `from_import` has bound just before.
void body(const Obj& module) {
    module.set_attr("__doc__", text("Multi-query routing blocks for ORVO RAG."));
    from_import(module, "orvo_rag.blocks.routing._types", {"MultiQueryRoutingState", "SubQueryRoute"});
    from_import(module, "orvo_rag.blocks.routing.multi_query_routing_pipeline",
                {"MultiQueryRoutingPipeline", "OnEmptyDecompositionPolicy"});
    set_all(module,
            {"MultiQueryRoutingPipeline", "MultiQueryRoutingState", "OnEmptyDecompositionPolicy", "SubQueryRoute"});
}

}  // namespace orvo_rag::blocks::routing::package
