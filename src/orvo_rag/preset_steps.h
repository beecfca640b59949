// What the preset strategies share: their component checks, the super() call and the steps they all make.
#pragma once

#include "runtime/function.h"

namespace orvo_rag::presets {

// `super().__init__()` from a strategy constructor (the class comes from the function's owner).
void init_base(const rt::Args& a);

// Refuses a missing required component with RAGValueError; the texts are shared by the linear presets.
void require_retriever(const rt::Args& a, const rt::Obj& retriever);
void require_response_synthesizer(const rt::Args& a, const rt::Obj& response_synthesizer);

// `left | right` with the pipeline package's composition.
rt::Obj compose(const rt::Obj& left, const rt::Obj& right);

// `function` bound to `self`, as attribute lookup binds a method.
rt::Obj bound(const rt::Obj& function, const rt::Obj& self);

// `value.get(key)` on a step's input dict (None when absent), and `value[key]`.
rt::Obj data_get(const rt::Obj& data, const rt::Obj& key);
rt::Obj data_item(const rt::Obj& data, const rt::Obj& key);

// StateKeys members, read as a Python body reads `StateKeys.MEMBER`: the calling module's `StateKeys` global
// at each read, then its member.
class Keys {
public:
    explicit Keys(const rt::Args& a) : call_(a) {}
    rt::Obj operator()(PyObject* member) const;

private:
    const rt::Args& call_;
};

// The retriever's input map: query from `query_key`, then query_filter, top_k and threshold.
rt::Obj retrieval_input_map(const Keys& keys, PyObject* query_key);

// `step(component=..., input_map=..., output_state=..., name=...)`, with `step` from the caller's globals.
rt::Obj component_step(const rt::Args& a, const rt::Obj& component, const rt::Obj& input_map,
                       const rt::Obj& output_state, const rt::Obj& name);

// `transform(operation=..., input_map=..., output_state=..., name=...[, error_handler=...])`; a null
// `error_handler` leaves the keyword out.
rt::Obj transform_step(const rt::Args& a, const rt::Obj& operation, const rt::Obj& input_map,
                       const rt::Obj& output_state, const rt::Obj& name, const rt::Obj& error_handler = {});

// `switch(condition=..., branches=..., default=..., name=...)`.
rt::Obj switch_step(const rt::Args& a, const rt::Obj& condition, const rt::Obj& branches, const rt::Obj& fallback,
                    const rt::Obj& name);

// A step over the chunks and the question ("chunks" from `chunk_state`, "query" from "user_query") that
// writes "chunks": relevance filters and rerankers.
rt::Obj chunks_step(const rt::Args& a, const Keys& keys, const rt::Obj& component, const rt::Obj& chunk_state,
                    const rt::Obj& name);
// The synthesis step: "query" from "user_query", "chunks" from `chunk_state`, writes "response".
rt::Obj synthesize_step(const rt::Args& a, const Keys& keys, const rt::Obj& synthesizer, const rt::Obj& chunk_state,
                        const rt::Obj& name);

// The "rerank" and "synthesize" steps of the linear presets.
rt::Obj linear_rerank_step(const rt::Args& a, const Keys& keys, const rt::Obj& reranker);
rt::Obj linear_synthesize_step(const rt::Args& a, const Keys& keys, const rt::Obj& synthesizer);

}  // namespace orvo_rag::presets
