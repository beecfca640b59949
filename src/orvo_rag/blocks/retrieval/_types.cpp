// Body of `orvo_rag.blocks.retrieval._types`: not built yet; importing it fails like a missing module.
#include "orvo_rag/modules.h"

namespace orvo_rag::blocks::retrieval::types {

void body(const rt::Obj&) {
    rt::raise(PyExc_ModuleNotFoundError, "No module named 'orvo_rag.blocks.retrieval._types'");
}

}  // namespace orvo_rag::blocks::retrieval::types
