// Body of `orvo_rag.blocks.retrieval._types`: the models of the agentic retrieval block.
#include "orvo_rag/models.h"
#include "orvo_rag/modules.h"
#include "runtime/classes.h"
#include "runtime/function.h"

namespace orvo_rag::blocks::retrieval::types {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Models of the agentic retrieval block: stage outputs and loop state.

References:
    NONE
)";

constexpr const char* selection_result_doc = R"(Normalized selector output.

Attributes:
    selected_chunks (list[Chunk]): Final chunks selected by the selector stage.
)";

constexpr const char* evaluation_result_doc = R"(Normalized evaluator output.

Attributes:
    is_sufficient (bool): Whether the currently selected evidence is sufficient.
)";

constexpr const char* state_doc = R"(Pipeline state for bounded agentic retrieval.

Attributes:
    query (str): The retrieval query as the caller gave it.
    initial_top_k (int): Initial retrieval candidate size.
    top_k (int): Retrieval candidate size of the active round.
    round_idx (int): Current retry round index.
    max_rounds (int): Maximum retry rounds allowed.
    selected_chunk_limit (int): Maximum selected chunk count.
    candidate_chunks (list[Chunk]): Raw chunks returned by the retriever.
    selected_chunks (list[Chunk]): Chunks selected by the selector.
    evaluation (EvaluationResult): The evaluator's sufficiency result.
)";

// Empty signature of the default factory, which takes no arguments.
const Signature no_params{{}};

// The default of `evaluation`: a fresh insufficient verdict, the class looked up when it is called.
Obj insufficient_evaluation(Args& a) {
    // The class is looked up in the module's globals at call time, so it resolves once the module
    // body has bound `EvaluationResult`; each call returns a new instance, so no two states share
    // one evaluation object.
    return call(a.global("EvaluationResult"_g), {}, Kwargs{"is_sufficient"_kw(boolean(false))});
}

// The qualname makes the factory report itself as a lambda defined in the body of
// `AgenticRetrievalState`.
const FunctionSpec insufficient_evaluation_spec{.name = "<lambda>",
                                                .qualname = "AgenticRetrievalState.<lambda>",
                                                .signature = &no_params,
                                                .body = insufficient_evaluation};

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    // With postponed annotations every field type below is given as a string, which pydantic
    // resolves by name against this module's globals, so `Chunk` and `EvaluationResult` must be
    // bound here before the models that name them.
    from_import(module, "__future__", {"annotations"});
    from_import(module, "orvo_core.schema", {"Chunk"});
    from_import(module, "pydantic", {"BaseModel", "Field"});

    set_global(module, "SelectionResult",
               make_model(module, {.name = "SelectionResult",
                                   .doc = selection_result_doc,
                                   .bases = {module.attr("BaseModel")},
                                   .body = {{"__annotations__", dict({{"selected_chunks", text("list[Chunk]")}})}}}));
    // Bound as a module global before `AgenticRetrievalState` is built, because that model's
    // `evaluation` annotation and its default factory both refer to it by name.
    set_global(module, "EvaluationResult",
               make_model(module, {.name = "EvaluationResult",
                                   .doc = evaluation_result_doc,
                                   .bases = {module.attr("BaseModel")},
                                   .body = {{"__annotations__", dict({{"is_sufficient", text("bool")}})}}}));

    Obj field = module.attr("Field");
    // Wraps a factory in `Field(default_factory=...)`, so each model instance gets its own new
    // value instead of every instance sharing one mutable default.
    auto made_by = [&](const Obj& factory) { return call(field, {}, Kwargs{"default_factory"_kw(factory)}); };
    // The built-in list type itself serves as the factory: calling it with no arguments yields a
    // new empty list.
    Obj list_type = Obj::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    // `query` gets no default below, so it is the one field a caller must pass; every other field
    // has one.
    Obj annotations = dict({{"query", text("str")},
                            {"initial_top_k", text("int")},
                            {"top_k", text("int")},
                            {"max_rounds", text("int")},
                            {"selected_chunk_limit", text("int")},
                            {"round_idx", text("int")},
                            {"candidate_chunks", text("list[Chunk]")},
                            {"selected_chunks", text("list[Chunk]")},
                            {"evaluation", text("EvaluationResult")}});
    Obj factory = make_function(module, insufficient_evaluation_spec);
    // The integer fields default to 0, which is below every validated limit; the pipeline's
    // `_normalize_initial_state` fills `initial_top_k`, `top_k`, `max_rounds` and
    // `selected_chunk_limit` from the block, so only `round_idx` keeps its 0, the lists start
    // empty and `evaluation` starts insufficient.
    set_global(module, "AgenticRetrievalState",
               make_model(module, {.name = "AgenticRetrievalState",
                                   .doc = state_doc,
                                   .bases = {module.attr("BaseModel")},
                                   .body = {{"__annotations__", annotations},
                                            {"initial_top_k", integer(0)},
                                            {"top_k", integer(0)},
                                            {"max_rounds", integer(0)},
                                            {"selected_chunk_limit", integer(0)},
                                            {"round_idx", integer(0)},
                                            {"candidate_chunks", made_by(list_type)},
                                            {"selected_chunks", made_by(list_type)},
                                            {"evaluation", made_by(factory)}}}));
}

}  // namespace orvo_rag::blocks::retrieval::types
