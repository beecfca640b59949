// Body of the package `orvo_rag.blocks`: the pipeline blocks' public names.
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
    module.set_attr("__all__", new_list());
}

}  // namespace orvo_rag::blocks::package
