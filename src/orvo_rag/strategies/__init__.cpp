// Body of the package `orvo_rag.strategies`: the preset strategies, all loaded together on first use.
#include "orvo_rag/modules.h"

namespace orvo_rag::strategies::package {

using namespace rt;

void body(const Obj& module) {
    module.set_attr("__doc__", text("RAG strategy implementations."));
    from_import(module, "orvo_rag.strategies.crag", {"CRAG"});
    from_import(module, "orvo_rag.strategies.map_reduce_rag", {"MapReduceRAG"});
    from_import(module, "orvo_rag.strategies.naive_rag", {"NaiveRAG"});
    from_import(module, "orvo_rag.strategies.routed_strategy", {"RoutedStrategy"});
    set_all(module, {"CRAG", "MapReduceRAG", "NaiveRAG", "RoutedStrategy"});
}

}  // namespace orvo_rag::strategies::package
