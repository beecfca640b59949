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
    set_all(module,
            {"MultiQueryRoutingPipeline", "MultiQueryRoutingState", "OnEmptyDecompositionPolicy", "SubQueryRoute"});
}

}  // namespace orvo_rag::blocks::package
