// Body of the package `orvo_rag.blocks`: the pipeline blocks' public names (the retrieval blocks load on demand).
#include "orvo_rag/modules.h"

namespace orvo_rag::blocks::package {

using namespace rt;

namespace {

constexpr const char* package_doc = R"(ORVO RAG Blocks.

Modular building blocks for constructing RAG pipelines.
)";

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(package_doc));
    from_import(module, "orvo_rag.blocks.routing",
                {"MultiQueryRoutingPipeline", "MultiQueryRoutingState", "OnEmptyDecompositionPolicy", "SubQueryRoute"});
    module.set_attr("__all__", list({text("MultiQueryRoutingPipeline"), text("MultiQueryRoutingState"),
                                     text("OnEmptyDecompositionPolicy"), text("SubQueryRoute")}));
}

}  // namespace orvo_rag::blocks::package
