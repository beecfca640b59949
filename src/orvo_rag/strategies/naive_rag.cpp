// Body of `orvo_rag.strategies.naive_rag`: the linear preset strategy (retrieve, filter, rerank, answer).
#include "orvo_rag/modules.h"
#include "orvo_rag/preset_steps.h"
#include "runtime/classes.h"

namespace orvo_rag::strategies::naive_rag {

using namespace rt;
using presets::Keys;

namespace {

constexpr const char* module_doc = R"(Naive RAG: the linear preset strategy.

References:
    NONE
)";

constexpr const char* naive_rag_doc = R"(Linear RAG strategy with optional slots.

Pipeline pattern:
    [QueryExpansionPipeline?] → Retrieve → [RelevanceFilter?] → [Reranker?] → Generate

When a query expansion is set, its subgraph (expand the question, retrieve per query, fuse the lists)
replaces the bare retriever step.

Args:
    retriever (BaseRetriever): Retrieves the chunks for the question.
    response_synthesizer (ResponseSynthesizer): Answers the question from the chunks.

Raises:
    RAGValueError: If the retriever or the response synthesizer is missing.

Attributes:
    query_expansion (QueryExpansionPipeline | None): Optional query expansion pipeline that replaces the
        bare retriever step.
    reranker (BaseReranker | None): Optional reranker for improving retrieval results.
    relevance_filter (BaseRelevanceFilter | None): Optional relevance filter for filtering retrieved chunks.
)";

constexpr const char* init_doc = R"(Create the strategy from its two required components.

Args:
    retriever (BaseRetriever): Retrieves the chunks for the question.
    response_synthesizer (ResponseSynthesizer): Answers the question from the chunks.

Raises:
    RAGValueError: If `retriever` or `response_synthesizer` is None.
)";

// Only the two required components are constructor arguments. query_expansion, reranker and
// relevance_filter are class-level slots declared in body.
const Signature init_signature{
    {{"self"}, {"retriever", "BaseRetriever"}, {"response_synthesizer", "ResponseSynthesizer"}}, "None"};

// Both requirement checks run before either attribute is set, so a refused construction stores
// neither component.
Obj init(Args& a) {
    auto [self, retriever, response_synthesizer] = a.params<3>();
    presets::init_base(a);
    presets::require_retriever(a, retriever);
    presets::require_response_synthesizer(a, response_synthesizer);
    self.set_attr("_retriever"_id, retriever.get());
    self.set_attr("_response_synthesizer"_id, response_synthesizer.get());
    return none();
}

const FunctionSpec init_spec{.name = "__init__", .signature = &init_signature, .doc = init_doc, .body = init};

constexpr const char* retrieve_step_doc =
    R"(Build the retrieval step: the query-expansion subgraph when one is set, else the bare retriever.

Args:
    query_expansion (QueryExpansionPipeline | None): The query expansion block, or None.
    retriever (BaseRetriever): The strategy's retriever.

Returns:
    The subgraph step "expand_and_retrieve" or the step "retrieve".
)";

// A static method that takes the slot and the retriever as arguments. `_build_pipeline` passes in
// the current values rather than the builder reading them from self.
const Signature retrieve_step_signature{{{"query_expansion"}, {"retriever"}}};

Obj build_retrieve_step(Args& a) {
    auto [query_expansion, retriever] = a.params<2>();
    Keys keys(a);
    // With a query expansion set, the bare retriever step is not built at all. The expansion's
    // `build(retriever)` result becomes a nested pipeline instead.
    if (!query_expansion.is_none()) {
        Obj nested = call_method(query_expansion, "build"_id, {retriever});
        Obj chunks = keys("CHUNKS"_id);
        // Output map `{CHUNKS: CHUNKS}`: the nested pipeline's chunk list is copied back under the
        // same key of the outer state. The filter, rerank and synthesis steps then read chunks
        // exactly as they would after the bare retrieve step.
        Obj copied_back = new_dict();
        dict_set(copied_back, chunks.get(), chunks);
        return call(a.global("subgraph"_g), {},
                    Kwargs{"subgraph"_kw(nested), "output_state_map"_kw(copied_back),
                           "name"_kw(name("expand_and_retrieve"_id))});
    }
    // Without expansion, the retriever is fed from the user-query key through the shared retrieval
    // input map, and its result is written under CHUNKS.
    return presets::component_step(a, retriever, presets::retrieval_input_map(keys, "USER_QUERY"_id), keys("CHUNKS"_id),
                                   name("retrieve"_id));
}

const FunctionSpec retrieve_step_spec{.name = "_build_retrieve_step",
                                      .signature = &retrieve_step_signature,
                                      .doc = retrieve_step_doc,
                                      .body = build_retrieve_step};

const Signature filter_step_signature{{{"relevance_filter"}}};

Obj build_filter_step(Args& a) {
    auto [relevance_filter] = a.params<1>();
    Keys keys(a);
    // Given CHUNKS as its output key, so the filtered list is written back under the key that the
    // rerank and synthesis steps read.
    return presets::chunks_step(a, keys, relevance_filter, keys("CHUNKS"_id), name("filter_relevance"_id));
}

const FunctionSpec filter_step_spec{.name = "_build_filter_step",
                                    .signature = &filter_step_signature,
                                    .doc = "Build the relevance-filter step \"filter_relevance\".",
                                    .body = build_filter_step};

const Signature rerank_step_signature{{{"reranker"}}};

// Thin wrappers over the preset builders. As static methods on the class they are reached through
// self in `_build_pipeline`, like the other step builders.
Obj build_rerank_step(Args& a) {
    auto [reranker] = a.params<1>();
    return presets::linear_rerank_step(a, Keys(a), reranker);
}

const FunctionSpec rerank_step_spec{.name = "_build_rerank_step",
                                    .signature = &rerank_step_signature,
                                    .doc = "Build the rerank step \"rerank\".",
                                    .body = build_rerank_step};

const Signature synthesize_step_signature{{{"response_synthesizer"}}};

Obj build_synthesize_step(Args& a) {
    auto [response_synthesizer] = a.params<1>();
    return presets::linear_synthesize_step(a, Keys(a), response_synthesizer);
}

const FunctionSpec synthesize_step_spec{.name = "_build_synthesize_step",
                                        .signature = &synthesize_step_signature,
                                        .doc = "Build the synthesis step \"synthesize\".",
                                        .body = build_synthesize_step};

constexpr const char* build_pipeline_doc = R"(Compose the linear pipeline from the current slots.

Returns:
    Pipeline: retrieve (or expand and retrieve), then the optional relevance filter, then the optional
        reranker, then synthesis, over StrategyState.
)";

const Signature build_pipeline_signature{{{"self"}}, "Pipeline"};

// Slots are read through their properties, so the builders' latest values apply.
Obj build_pipeline(Args& a) {
    auto [self] = a.params<1>();
    // Each step is built through a method call on self, so the class attribute in effect for each
    // builder name is the one used.
    Obj pipeline =
        call_method(self, "_build_retrieve_step"_id, {self.attr("query_expansion"_id), self.attr("_retriever"_id)});
    Obj relevance_filter = self.attr("relevance_filter"_id);
    // Optional slots are skipped while None. The order is fixed, filter then rerank, so the
    // reranker only sees chunks that passed the filter.
    if (!relevance_filter.is_none())
        pipeline = presets::compose(pipeline, call_method(self, "_build_filter_step"_id, {relevance_filter}));
    Obj reranker = self.attr("reranker"_id);
    if (!reranker.is_none())
        pipeline = presets::compose(pipeline, call_method(self, "_build_rerank_step"_id, {reranker}));
    // Synthesis is always appended and always last, whatever the optional slots hold.
    pipeline = presets::compose(
        pipeline, call_method(self, "_build_synthesize_step"_id, {self.attr("_response_synthesizer"_id)}));
    // Set on the final composed pipeline, so the whole chain runs over StrategyState.
    pipeline.set_attr("state_type"_id, a.global("StrategyState"_g).get());
    return pipeline;
}

const FunctionSpec build_pipeline_spec{.name = "_build_pipeline",
                                       .signature = &build_pipeline_signature,
                                       .doc = build_pipeline_doc,
                                       .body = build_pipeline};

}  // namespace

// Every import comes first, because the slot markers and the class body below look up `uses`,
// Strategy and the component classes as module attributes.
void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    from_import(module, "orvo_generation.relevance_filter.relevance_filter", {"BaseRelevanceFilter"});
    from_import(module, "orvo_generation.response_synthesizer.response_synthesizer", {"ResponseSynthesizer"});
    from_import(module, "orvo_pipeline.pipeline.pipeline", {"Pipeline"});
    from_import(module, "orvo_pipeline.steps", {"step", "subgraph"});
    from_import(module, "orvo_retrieval.reranker.reranker", {"BaseReranker"});
    from_import(module, "orvo_retrieval.retriever.retriever", {"BaseRetriever"});
    from_import(module, "orvo_rag.blocks.retrieval", {"QueryExpansionPipeline"});
    from_import(module, "orvo_rag.constants", {"StateKeys"});
    from_import(module, "orvo_rag.core", {"Strategy", "uses"});
    from_import(module, "orvo_rag.core.state", {"StrategyState"});
    from_import(module, "orvo_rag.exceptions", {"RAGValueError"});

    Obj uses = module.attr("uses");
    // Builds one `uses(description=...)` marker per optional slot, with a separate call for each
    // slot.
    auto slot = [&](const char* description) { return call(uses, {}, Kwargs{"description"_kw(text(description))}); };
    // The annotations are plain strings, consistent with the module's `from __future__ import
    // annotations` import.
    Obj slot_hints = dict({{"query_expansion", text("QueryExpansionPipeline | None")},
                           {"reranker", text("BaseReranker | None")},
                           {"relevance_filter", text("BaseRelevanceFilter | None")}});
    const Methods methods(module);
    // The four step builders are static and take their component as an argument. Only `__init__`
    // and `_build_pipeline` receive self.
    set_global(
        module, "NaiveRAG",
        make_class(module,
                   {.name = "NaiveRAG",
                    .doc = naive_rag_doc,
                    .bases = {module.attr("Strategy")},
                    .body = {{"__annotations__", slot_hints},
                             {"query_expansion",
                              slot("Optional query expansion pipeline that replaces the bare retriever step")},
                             {"reranker", slot("Optional reranker for improving retrieval results")},
                             {"relevance_filter", slot("Optional relevance filter for filtering retrieved chunks")},
                             methods.method(init_spec),
                             methods.static_method(retrieve_step_spec),
                             methods.static_method(filter_step_spec),
                             methods.static_method(rerank_step_spec),
                             methods.static_method(synthesize_step_spec),
                             methods.method(build_pipeline_spec)}}));
}

}  // namespace orvo_rag::strategies::naive_rag
