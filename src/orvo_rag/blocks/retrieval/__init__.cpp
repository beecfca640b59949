// Body of the package `orvo_rag.blocks.retrieval`: the retrieval blocks' public names.
#include "orvo_rag/modules.h"

namespace orvo_rag::blocks::retrieval::package {

using namespace rt;

namespace {

constexpr const char* package_doc = R"(Retrieval blocks for ORVO RAG.

Convenience functions and utilities for retrieval pipeline steps.
)";

}  // namespace

// Sets the docstring, then binds the three public names from their submodules into the package;
// `__all__` lists exactly these names, so a star import exposes only them.
void body(const Obj& module) {
    module.set_attr("__doc__", text(package_doc));
    from_import(module, "orvo_rag.blocks.retrieval.agentic_retrieval_pipeline", {"AgenticRetrievalPipeline"});
    from_import(module, "orvo_rag.blocks.retrieval.query_expansion", {"QueryExpansionPipeline"});
    from_import(module, "orvo_rag.blocks.retrieval.steps", {"fuse"});
    set_all(module, {"AgenticRetrievalPipeline", "QueryExpansionPipeline", "fuse"});
}

}  // namespace orvo_rag::blocks::retrieval::package
