// Body of `orvo_rag.core.strategy`: not built yet; importing it fails like a missing module.
#include "orvo_rag/modules.h"

namespace orvo_rag::core::strategy {

void body(const rt::Obj&) {
    rt::raise(PyExc_ModuleNotFoundError, "No module named 'orvo_rag.core.strategy'");
}

}  // namespace orvo_rag::core::strategy
