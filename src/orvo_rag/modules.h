// The module bodies of the package, one per embedded module; the table in module_table.cpp serves them.
#pragma once

#include "runtime/modules.h"

// A package's own body lives in the `package` namespace of its path (file `__init__.cpp`).
// clang-format off: one line per module, as in the module table
namespace orvo_rag::package { void body(const rt::Obj& module); }
namespace orvo_rag::constants { void body(const rt::Obj& module); }
namespace orvo_rag::exceptions { void body(const rt::Obj& module); }
namespace orvo_rag::error_handler { void body(const rt::Obj& module); }
namespace orvo_rag::query { void body(const rt::Obj& module); }

namespace orvo_rag::core::package { void body(const rt::Obj& module); }
namespace orvo_rag::core::state { void body(const rt::Obj& module); }
namespace orvo_rag::core::uses { void body(const rt::Obj& module); }
namespace orvo_rag::core::strategy { void body(const rt::Obj& module); }
namespace orvo_rag::core::composite_strategy { void body(const rt::Obj& module); }

namespace orvo_rag::blocks::package { void body(const rt::Obj& module); }
namespace orvo_rag::blocks::retrieval::package { void body(const rt::Obj& module); }
namespace orvo_rag::blocks::retrieval::types { void body(const rt::Obj& module); }
namespace orvo_rag::blocks::retrieval::utils { void body(const rt::Obj& module); }
namespace orvo_rag::blocks::retrieval::steps { void body(const rt::Obj& module); }
namespace orvo_rag::blocks::retrieval::query_expansion { void body(const rt::Obj& module); }
namespace orvo_rag::blocks::retrieval::agentic_retrieval_pipeline { void body(const rt::Obj& module); }
namespace orvo_rag::blocks::routing::package { void body(const rt::Obj& module); }
namespace orvo_rag::blocks::routing::types { void body(const rt::Obj& module); }
namespace orvo_rag::blocks::routing::multi_query_routing_pipeline { void body(const rt::Obj& module); }

namespace orvo_rag::strategies::package { void body(const rt::Obj& module); }
namespace orvo_rag::strategies::naive_rag { void body(const rt::Obj& module); }
namespace orvo_rag::strategies::crag { void body(const rt::Obj& module); }
namespace orvo_rag::strategies::map_reduce_rag { void body(const rt::Obj& module); }
namespace orvo_rag::strategies::routed_strategy { void body(const rt::Obj& module); }
// clang-format on
