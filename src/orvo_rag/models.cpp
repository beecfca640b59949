// Pydantic models made from C++.
#include "orvo_rag/models.h"

namespace orvo_rag {

rt::Obj make_model(const rt::Obj& module, rt::ClassDef def) {
    def.keywords.push_back({rt::interned<"__pydantic_reset_parent_namespace__">(), rt::boolean(false)});
    return rt::make_class(module, def);
}

}  // namespace orvo_rag
