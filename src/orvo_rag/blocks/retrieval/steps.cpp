// Body of `orvo_rag.blocks.retrieval.steps`: not built yet; importing it fails like a missing module.
#include "orvo_rag/modules.h"

namespace orvo_rag::blocks::retrieval::steps {

void body(const rt::Obj&) {
    rt::raise(PyExc_ModuleNotFoundError, "No module named 'orvo_rag.blocks.retrieval.steps'");
}

}  // namespace orvo_rag::blocks::retrieval::steps
