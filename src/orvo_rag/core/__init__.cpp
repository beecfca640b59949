// Body of the package `orvo_rag.core`: the strategy framework's public names.
#include "orvo_rag/modules.h"

namespace orvo_rag::core::package {

using namespace rt;

namespace {

constexpr const char* package_doc = R"(Core module for orvo-rag.

This module holds the foundational components for building RAG strategies.

References:
    NONE
)";

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(package_doc));
    // Each from_import binds the listed names as attributes of this package, so they can be
    // imported from orvo_rag.core itself.
    from_import(module, "orvo_rag.core.composite_strategy", {"CompositeStrategy"});
    from_import(module, "orvo_rag.core.state", {"StrategyState"});
    from_import(module, "orvo_rag.core.strategy", {"Strategy", "StrategyMeta"});
    from_import(module, "orvo_rag.core.uses", {"uses"});
    // __all__ holds the same five names imported above, in sorted order, so a star import gives
    // exactly these.
    set_all(module, {"CompositeStrategy", "Strategy", "StrategyMeta", "StrategyState", "uses"});
}

}  // namespace orvo_rag::core::package
