// Body of `orvo_rag.strategies.naive_rag`: not built yet; importing it fails like a missing module.
#include "orvo_rag/modules.h"

namespace orvo_rag::strategies::naive_rag {

void body(const rt::Obj&) {
    rt::raise(PyExc_ModuleNotFoundError, "No module named 'orvo_rag.strategies.naive_rag'");
}

}  // namespace orvo_rag::strategies::naive_rag
