// Body of `orvo_rag.strategies.map_reduce_rag`: not built yet; importing it fails like a missing module.
#include "orvo_rag/modules.h"

namespace orvo_rag::strategies::map_reduce_rag {

void body(const rt::Obj&) {
    rt::raise(PyExc_ModuleNotFoundError, "No module named 'orvo_rag.strategies.map_reduce_rag'");
}

}  // namespace orvo_rag::strategies::map_reduce_rag
