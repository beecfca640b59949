// Body of `orvo_rag.blocks.retrieval.query_expansion`: not built yet; importing it fails like a missing module.
#include "orvo_rag/modules.h"

namespace orvo_rag::blocks::retrieval::query_expansion {

void body(const rt::Obj&) {
    rt::raise(PyExc_ModuleNotFoundError, "No module named 'orvo_rag.blocks.retrieval.query_expansion'");
}

}  // namespace orvo_rag::blocks::retrieval::query_expansion
