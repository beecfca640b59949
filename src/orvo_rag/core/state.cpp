// Body of `orvo_rag.core.state`: StrategyState, the state model of every strategy pipeline.
#include "orvo_rag/models.h"
#include "orvo_rag/modules.h"
#include "runtime/classes.h"

namespace orvo_rag::core::state {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Shared pipeline state for orvo-rag strategies.

References:
    NONE
)";

constexpr const char* strategy_state_doc = R"(Pipeline state shared by every orvo-rag strategy.

Extends RAGStateModel (user_query, queries, retrieval_params, chunks, history, context,
response_synthesis_bundle, response, references, event_emitter) with the fields the strategies read
and write.

Attributes:
    query_filter (Any | None): Filter that retrieval steps pass to the retriever to apply metadata
        filters; None when there is none.
    retrieval_decision (str | None): The corrective-RAG decision, one of "relevant", "irrelevant" or
        "ambiguous"; None while not yet determined.
    filtered_chunks (list[Chunk] | None): Chunks that survived the relevance filter, used and consumed
        by the ambiguous branch of the corrective-RAG strategy.
    routed_branch (str | None): Branch name chosen by the routed strategy; None while routing has not
        been resolved.
)";

// Builds `annotation | None` through the number protocol's or, as the Python expression does. For
// example, optional(str) gives str | None.
Obj optional(const Obj& annotation) { return Obj::steal(PyNumber_Or(annotation.get(), Py_None)); }

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "typing", {"Any"});
    from_import(module, "orvo_core.schema", {"Chunk"});
    from_import(module, "orvo_pipeline.pipeline.states", {"RAGStateModel"});
    from_import(module, "pydantic", {"Field"});

    Obj field = module.attr("Field");
    // Each field defaults to None, so StrategyState can be created without any of these four
    // values. The description text is stored on the pydantic Field.
    auto described = [&](const char* description) {
        return call(field, {}, Kwargs{"default"_kw(none()), "description"_kw(text(description))});
    };
    // The annotations are real objects: this module does not postpone them.
    Obj chunk_list =
        Obj::steal(PyObject_GetItem(reinterpret_cast<PyObject*>(&PyList_Type), module.attr("Chunk").get()));
    // The annotations dict and the four Field values below must name the same fields. chunk_list
    // is list[Chunk], built above by subscripting the list type with Chunk.
    Obj annotations = new_dict();
    Obj query_filter = described("Query filter for the retriever, supporting datastore filters");
    // query_filter accepts Any | None.
    dict_set(annotations, "query_filter", optional(module.attr("Any")));
    Obj retrieval_decision = described("CRAG routing decision: 'relevant', 'irrelevant', or 'ambiguous'");
    // retrieval_decision is str | None, built from the str type object itself. routed_branch below
    // gets the same annotation.
    dict_set(annotations, "retrieval_decision", optional(Obj::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type))));
    Obj filtered_chunks = described("CRAG-internal chunks surviving relevance filter");
    dict_set(annotations, "filtered_chunks", optional(chunk_list));
    Obj routed_branch = described("RoutedStrategy-selected branch name");
    dict_set(annotations, "routed_branch", optional(Obj::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type))));

    // make_model receives __annotations__ plus one Field per name, with RAGStateModel as the base.
    // StrategyState therefore keeps every inherited field and adds these four.
    set_global(module, "StrategyState",
               make_model(module, {.name = "StrategyState",
                                   .doc = strategy_state_doc,
                                   .bases = {module.attr("RAGStateModel")},
                                   .body = {{"__annotations__", annotations},
                                            {"query_filter", query_filter},
                                            {"retrieval_decision", retrieval_decision},
                                            {"filtered_chunks", filtered_chunks},
                                            {"routed_branch", routed_branch}}}));
}

}  // namespace orvo_rag::core::state
