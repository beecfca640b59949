// Body of `orvo_rag.blocks.retrieval.query_expansion`: the expand, retrieve and fuse block.
#include "orvo_rag/errors.h"
#include "orvo_rag/models.h"
#include "orvo_rag/modules.h"
#include "runtime/classes.h"

namespace orvo_rag::blocks::retrieval::query_expansion {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Query expansion block: expand a question, retrieve for every query, fuse.

References:
    NONE
)";

constexpr const char* state_doc = R"(Pipeline state of the query expansion block.

Extends StrategyState with the chunk lists that the retrieval step writes and the fuse step reads.

Attributes:
    chunk_lists (list[list[Chunk]] | None): Retrieved chunk lists, one per sub-query; None until the
        retrieval step has run.
)";

constexpr const char* retriever_none_msg = "Missing `retriever`. Pass a retriever to QueryExpansionPipeline and retry.";

constexpr const char* block_doc = R"(Reusable retrieval block: expand a question, retrieve for every query, fuse.

The block holds its query transformer and fusion function; `build(retriever)` makes a new
three-step pipeline ("expand_query", "retrieve_chunks", "fuse_chunks") on every call.

Args:
    transformer (BaseQueryTransformer): The query transformer that turns the question into queries.
    fuse_fn (str | Callable[[list[list[Chunk]]], list[Chunk]], optional): A registered fusion name or
        a fusion callable. Defaults to "rrf".

Raises:
    RAGValueError: If `fuse_fn` is a string that is not a registered fusion name.
    RAGTypeError: If `fuse_fn` is neither a string nor callable.

Attributes:
    _transformer (BaseQueryTransformer): The query transformer, stored as given.
    _fusion_fn (Callable[[list[list[Chunk]]], list[Chunk]]): The resolved fusion function.
)";

constexpr const char* build_doc = R"(Build a new query expansion pipeline over a retriever.

Args:
    retriever (BaseRetriever): The retriever, called once per run with the list of queries.

Returns:
    Pipeline: A new pipeline of the steps "expand_query", "retrieve_chunks" and "fuse_chunks", whose
        state type is the block's state model.

Raises:
    RAGRuntimeError: If `retriever` is None.
)";

const Signature init_signature{{{"self"},
                                {"transformer", "BaseQueryTransformer"},
                                {"fuse_fn", "str | Callable[[list[list[Chunk]]], list[Chunk]]", "rrf"}},
                               "None"};

// Stores the transformer before resolving the fusion choice, so a bad `fuse_fn` raises from
// construction, never from `build`. Resolution runs once here. Later `build` calls reuse
// `_fusion_fn` and never see the original name.
Obj init(Args& a) {
    auto [self, transformer, fuse_fn] = a.params<3>();
    self.set_attr("_transformer"_id, transformer.get());
    // `resolve_fusion_fn` is read from the module globals and returns either the registered
    // function for a name or the callable itself. For example, "concat" yields the registry's
    // `concat_fusion`.
    Obj fusion_fn = call(a.global("resolve_fusion_fn"_g), {fuse_fn});
    self.set_attr("_fusion_fn"_id, fusion_fn.get());
    return none();
}

const FunctionSpec init_spec{.name = "__init__", .signature = &init_signature, .body = init};

const Signature build_signature{{{"self"}, {"retriever", "BaseRetriever"}}, "Pipeline"};

// Every call makes three new step objects and a new pipeline. `retriever` is checked only for
// None, with no type check, so any object reaches the retrieve step.
Obj build(Args& a) {
    auto [self, retriever] = a.params<2>();
    // The message is read from the module global `_RETRIEVER_NONE_MSG` at each raise, not from the
    // C string directly.
    if (retriever.is_none()) raise_coded(a, "RAGRuntimeError"_id, a.global("_RETRIEVER_NONE_MSG"_g));
    Obj keys = a.global("StateKeys"_g);
    // The state keys are looked up on `StateKeys` at every build, so the pipeline uses the key
    // values current at build time.
    Obj query = keys.attr("QUERY"_id), user_query = keys.attr("USER_QUERY"_id), queries = keys.attr("QUERIES"_id);
    Obj query_filter = keys.attr("QUERY_FILTER"_id), top_k = keys.attr("TOP_K"_id);
    Obj threshold = keys.attr("THRESHOLD"_id), chunk_lists = keys.attr("CHUNK_LISTS"_id);
    Obj step = a.global("step"_g);

    Obj expand_map = new_dict();
    // Unlike the identity entries of `retrieve_map`, this entry pairs QUERY with USER_QUERY, so
    // the transformer is wired to the user's question while its output goes to QUERIES.
    dict_set(expand_map, query.get(), user_query);
    Obj expand = call(step, {},
                      Kwargs{"component"_kw(self.attr("_transformer"_id)), "input_map"_kw(expand_map),
                             "output_state"_kw(queries), "name"_kw(text("expand_query"))});

    Obj retrieve_map = new_dict();
    // QUERY is paired with QUERIES, so the retriever is wired to the whole list of expanded
    // queries at once. The other three keys map to themselves.
    dict_set(retrieve_map, query.get(), queries);
    dict_set(retrieve_map, query_filter.get(), query_filter);
    dict_set(retrieve_map, top_k.get(), top_k);
    dict_set(retrieve_map, threshold.get(), threshold);
    // The retriever is passed positionally as the step's component, while the transformer above
    // goes by the `component` keyword.
    Obj retrieve =
        call(step, {retriever},
             Kwargs{"input_map"_kw(retrieve_map), "output_state"_kw(chunk_lists), "name"_kw(text("retrieve_chunks"))});

    // Passes the already resolved `_fusion_fn`. Since it is callable, the `fuse` step's own
    // `resolve_fusion_fn` call returns it unchanged. The fused chunks land under CHUNKS.
    Obj fuse = call(a.global("fuse"_g), {},
                    Kwargs{"fn"_kw(self.attr("_fusion_fn"_id)), "input_state"_kw(chunk_lists),
                           "output_state"_kw(keys.attr("CHUNKS"_id)), "name"_kw(text("fuse_chunks"))});

    // The `|` operator chains the steps. The order expand, retrieve, fuse is the data path:
    // QUERIES must be written before retrieval reads it, and CHUNK_LISTS before fusion reads it.
    Obj pipeline = Obj::steal(PyNumber_Or(expand.get(), retrieve.get()));
    pipeline = Obj::steal(PyNumber_Or(pipeline.get(), fuse.get()));
    // The state type is the extended model, which declares `chunk_lists`, so the intermediate
    // lists have a typed field to live in.
    pipeline.set_attr("state_type"_id, a.global("_QueryExpansionState"_g).get());
    return pipeline;
}

const FunctionSpec build_spec{.name = "build", .signature = &build_signature, .doc = build_doc, .body = build};

}  // namespace

// The imports must run first, because the model below reads `Field` and `StrategyState` from the
// module, and the methods read their globals at call time.
void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    from_import(module, "typing", {"TYPE_CHECKING", "Callable"});
    from_import(module, "orvo_core.schema", {"Chunk"});
    from_import(module, "orvo_pipeline.pipeline.pipeline", {"Pipeline"});
    from_import(module, "orvo_pipeline.steps", {"step"});
    from_import(module, "pydantic", {"Field"});
    from_import(module, "orvo_rag.blocks.retrieval.steps", {"fuse"});
    from_import(module, "orvo_rag.blocks.retrieval.utils", {"resolve_fusion_fn"});
    from_import(module, "orvo_rag.constants", {"StateKeys"});
    from_import(module, "orvo_rag.core.state", {"StrategyState"});
    from_import(module, "orvo_rag.exceptions", {"RAGRuntimeError"});

    // A default of None lets a state be built before the retrieval step has filled the lists.
    Obj chunk_lists =
        call(module.attr("Field"), {},
             Kwargs{"default"_kw(none()), "description"_kw(text("Retrieved chunk lists, one per sub-query"))});
    // The annotation is stored as text, consistent with the postponed-annotations import above.
    set_global(
        module, "_QueryExpansionState",
        make_model(module, {.name = "_QueryExpansionState",
                            .doc = state_doc,
                            .bases = {module.attr("StrategyState")},
                            .body = {{"__annotations__", dict({{"chunk_lists", text("list[list[Chunk]] | None")}})},
                                     {"chunk_lists", chunk_lists}}}));
    set_global(module, "_RETRIEVER_NONE_MSG", text(retriever_none_msg));
    const Methods methods(module);
    // The class lists no bases. `__init__` carries no doc of its own, since its arguments are
    // documented in `block_doc`.
    set_global(module, "QueryExpansionPipeline",
               make_class(module, {.name = "QueryExpansionPipeline",
                                   .doc = block_doc,
                                   .body = {methods.method(init_spec), methods.method(build_spec)}}));
}

}  // namespace orvo_rag::blocks::retrieval::query_expansion
