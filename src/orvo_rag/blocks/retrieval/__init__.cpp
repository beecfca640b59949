// Body of `orvo_rag.blocks.retrieval`: not built yet; importing it fails like a missing module.
#include "orvo_rag/modules.h"

namespace orvo_rag::blocks::retrieval::package {

void body(const rt::Obj&) {
    rt::raise(PyExc_ModuleNotFoundError, "No module named 'orvo_rag.blocks.retrieval'");
}

}  // namespace orvo_rag::blocks::retrieval::package
