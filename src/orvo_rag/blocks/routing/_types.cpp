// Body of `orvo_rag.blocks.routing._types`: not built yet; importing it fails like a missing module.
#include "orvo_rag/modules.h"

namespace orvo_rag::blocks::routing::types {

void body(const rt::Obj&) {
    rt::raise(PyExc_ModuleNotFoundError, "No module named 'orvo_rag.blocks.routing._types'");
}

}  // namespace orvo_rag::blocks::routing::types
