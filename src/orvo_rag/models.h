// Pydantic models made from C++: the class statement of a BaseModel subclass.
#pragma once

#include "runtime/classes.h"

namespace orvo_rag {

// Runs `def` as a class statement for a pydantic model. Pydantic would read the calling frame's namespace
// to resolve annotation text; a C++ caller has none, so it is told not to, and every name the annotations
// use must already be a global of `module`.
rt::Obj make_model(const rt::Obj& module, rt::ClassDef def);

}  // namespace orvo_rag
