// Body of `orvo_rag.strategies.routed_strategy`: not built yet; importing it fails like a missing module.
#include "orvo_rag/modules.h"

namespace orvo_rag::strategies::routed_strategy {

void body(const rt::Obj&) {
    rt::raise(PyExc_ModuleNotFoundError, "No module named 'orvo_rag.strategies.routed_strategy'");
}

}  // namespace orvo_rag::strategies::routed_strategy
