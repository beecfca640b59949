// Body of `orvo_rag.strategies.map_reduce_rag`: expand the question, retrieve per query, fuse, answer.
#include "orvo_rag/errors.h"
#include "orvo_rag/modules.h"
#include "orvo_rag/preset_steps.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"

namespace orvo_rag::strategies::map_reduce_rag {

using namespace rt;
using presets::Keys;

namespace {

// Stored as the module's `__doc__` in body; the class and method docstrings below are attached
// through make_class and each FunctionSpec instead.
constexpr const char* module_doc = R"(Map-reduce RAG: one retrieval per transformed query, fused before answering.

References:
    NONE
)";

// Class docstring handed to make_class. The `reranker` attribute it lists is the class-level slot
// built in body, not an `__init__` parameter.
constexpr const char* map_reduce_rag_doc = R"(Map-reduce based RAG strategy.

Pipeline pattern:
    Expand query → Retrieve and fuse (map_reduce) → [Reranker?] → Generate.

The query transformer turns the question into several queries; the retriever runs once per query
(the map) and the fusion function merges the per-query chunk lists into one list (the reduce). The
`top_k` of a run defaults to the value given at construction.

Args:
    transformer (BaseQueryTransformer): Turns the question into a list of queries.
    retriever (BaseRetriever): Retrieves the chunks of one query.
    response_synthesizer (ResponseSynthesizer): Answers the question from the fused chunks.
    fuse_fn (str | Callable[[list[list[Chunk]]], list[Chunk]], optional): A registered fusion name
        ("rrf" or "concat") or a fusion callable. Defaults to "rrf".
    top_k (int, optional): The default number of chunks per query. Defaults to 5.

Raises:
    RAGValueError: If a component is missing, the fusion name is unknown, or `top_k` is below 1.
    RAGTypeError: If `fuse_fn` is neither a name nor a callable.

Attributes:
    reranker (BaseReranker | None): Optional reranker for improving retrieval quality.
)";

constexpr const char* init_doc = R"(Create the strategy from its components, fusion choice and default `top_k`.

Args:
    transformer (BaseQueryTransformer): Turns the question into a list of queries.
    retriever (BaseRetriever): Retrieves the chunks of one query.
    response_synthesizer (ResponseSynthesizer): Answers the question from the fused chunks.
    fuse_fn (str | Callable[[list[list[Chunk]]], list[Chunk]], optional): Fusion name or callable.
        Defaults to "rrf".
    top_k (int, optional): The default number of chunks per query. Defaults to 5.

Raises:
    RAGValueError: If a component is None, the fusion name is unknown, or `top_k` is below 1.
    RAGTypeError: If `fuse_fn` is neither a name nor a callable.
)";

// The runtime binds the call's arguments to these six names in this order, so `a.params<6>()` in
// init unpacks them positionally. When omitted, `fuse_fn` is the string "rrf" and `top_k` is 5.
const Signature init_signature{{{"self"},
                                {"transformer", "BaseQueryTransformer"},
                                {"retriever", "BaseRetriever"},
                                {"response_synthesizer", "ResponseSynthesizer"},
                                {"fuse_fn", "str | Callable[[list[list[Chunk]]], list[Chunk]]", "rrf"},
                                {"top_k", "int", 5}},
                               "None"};

// Calls `_validate_top_k` through the instance rather than calling validate_top_k directly, so the
// class attribute in effect is used. It names the argument "top_k" for both the constructor and
// the run paths.
Obj validate_top_k_through(const Obj& self, const Obj& top_k) {
    return call_method(self, "_validate_top_k"_id, {top_k}, Kwargs{"argument_name"_kw(name("top_k"_id))});
}

// Base initialisation runs before anything is stored. All three component checks come before the
// first set_attr, so a refused component leaves none of them on the object.
Obj init(Args& a) {
    auto [self, transformer, retriever, response_synthesizer, fuse_fn, top_k] = a.params<6>();
    presets::init_base(a);
    if (transformer.is_none())
        raise_coded(a, "RAGValueError"_id, "Missing `transformer`. Pass a transformer and retry.");
    presets::require_retriever(a, retriever);
    presets::require_response_synthesizer(a, response_synthesizer);
    self.set_attr("_retriever"_id, retriever.get());
    self.set_attr("_response_synthesizer"_id, response_synthesizer.get());
    self.set_attr("_transformer"_id, transformer.get());
    // resolve_fusion_fn turns the fuse_fn argument (a name such as the default "rrf", or a
    // callable) into the object stored as `_fusion_fn`. build_pipeline later hands it to
    // map_reduce as `reduce_func`.
    self.set_attr("_fusion_fn"_id, call(a.global("resolve_fusion_fn"_g), {fuse_fn}).get());
    // Runs after the components are stored, so a refused `top_k` raises with `_retriever`,
    // `_response_synthesizer`, `_transformer` and `_fusion_fn` already set. The stored value is
    // the caller's own object, because validation returns it unchanged.
    self.set_attr("_top_k"_id, validate_top_k_through(self, top_k).get());
    return none();
}

const FunctionSpec init_spec{.name = "__init__", .signature = &init_signature, .doc = init_doc, .body = init};

constexpr const char* validate_top_k_doc = R"(Check that a `top_k` is 1 or more.

Args:
    top_k (int): The value to check.
    argument_name (str): The name shown in the error message.

Returns:
    int: `top_k`, unchanged.

Raises:
    RAGValueError: If `top_k` is below 1.
)";

const Signature validate_top_k_signature{{{"top_k", "int"}, {"argument_name", "str"}}, "int"};

// No type test: a value that does not compare with 1 raises the host's own TypeError.
Obj validate_top_k(Args& a) {
    auto [top_k, argument_name] = a.params<2>();
    // Uses the host's `<` against 1, so `top_k` 0 or -3 raises while 1 or 7 passes. check() turns
    // a -1 (comparison failed) into a raised exception, so only the result 1 means "below 1".
    if (check(PyObject_RichCompareBool(top_k.get(), integer(1).get(), Py_LT)) == 1) {
        // format() with an empty spec, which for a str such as "top_k" is the text itself; that is
        // what the `%U` in the message needs. The new reference is owned by `shown`.
        Obj shown = Obj::steal(PyObject_Format(argument_name.get(), nullptr));
        raise_formatted(a, "RAGValueError"_id, "Invalid %U. Set it to 1 or more and retry.", shown.get());
    }
    // The same object comes back, which lets `__init__` store the result of validation directly.
    return top_k;
}

const FunctionSpec validate_top_k_spec{.name = "_validate_top_k",
                                       .signature = &validate_top_k_signature,
                                       .doc = validate_top_k_doc,
                                       .body = validate_top_k};

// Shared by run and arun. `top_k` defaults to None so a run can fall back to the constructor's
// `_top_k`, and any other keyword arguments are gathered into the `kwargs` dict.
const Signature run_signature{
    {{"self"}, {"question", "str"}, {"top_k", "int | None", none_default}, {"kwargs", "Any", {}, Kind::var_keyword}},
    "dict[str, Any]"};

// The run's effective `top_k` (the constructor's when none is given), validated; then the base method's
// keywords: question, top_k, then the caller's others.
Obj base_keywords(const Obj& self, const Obj& question, const Obj& top_k, const Obj& kwargs) {
    // None selects the stored default. For example, built with `top_k=3`, `run(q)` uses 3 and
    // `run(q, top_k=8)` uses 8. A run's value is never written back to `_top_k`.
    Obj effective = top_k.is_none() ? self.attr("_top_k"_id) : top_k;
    // The stored default was already checked in `__init__`; this check catches an explicit run
    // value such as 0. The return value is dropped because it equals `effective`.
    validate_top_k_through(self, effective);
    Obj keywords = new_dict();
    dict_set(keywords, "question"_id, question);
    dict_set(keywords, "top_k"_id, effective);
    // `kwargs` comes from the var-keyword parameter, so under keyword binding it holds only names
    // other than question and top_k. Merging it last adds entries such as `query_filter` or
    // `threshold` beside the two set above.
    check(PyDict_Update(keywords.get(), kwargs.get()));
    return keywords;
}

// Looks the name up on `super()` of the running method, so "run" reaches the base class's run
// rather than this override, which would otherwise call itself.
Obj base_method(const Args& a, PyObject* method) { return super(a).attr(method); }

constexpr const char* run_doc = R"(Run the strategy synchronously, with the constructor's `top_k` unless one is given.

Args:
    question (str): The question.
    top_k (int | None, optional): Chunks per query for this run. Defaults to the constructor's value.
    **kwargs (Any): Passed on to the base run (`query_filter`, `threshold` and the run context).

Returns:
    dict[str, Any]: The final pipeline state, holding the response.

Raises:
    RAGValueError: If the effective `top_k` is below 1.
)";

Obj run(Args& a) {
    auto [self, question, top_k, kwargs] = a.params<4>();
    Obj keywords = base_keywords(self, question, top_k, kwargs);
    // Passes an empty positional tuple, so `question` and `top_k` reach the base run only by
    // keyword, exactly as built by base_keywords.
    return call_with(base_method(a, "run"_id).get(), Obj::steal(PyTuple_New(0)), keywords);
}

const FunctionSpec run_spec{.name = "run", .signature = &run_signature, .doc = run_doc, .body = run};

constexpr const char* arun_doc =
    "Run the strategy asynchronously; the arguments, the `top_k` rule and the errors are those of `run`.";

// Mirrors run: it builds the same keyword dict with the same `top_k` fallback and check. It then
// awaits what the base arun returns and hands back the state that awaitable produces.
Coro arun(Args a) {
    auto [self, question, top_k, kwargs] = a.params<4>();
    Local keywords = base_keywords(self, question, top_k, kwargs);
    Local running = call_with(base_method(a, "arun"_id).get(), Obj::steal(PyTuple_New(0)), keywords);
    // The awaitable is moved into the `co_await`, so `running` is not used after this line.
    Local state = co_await std::move(running);
    co_return state;
}

const FunctionSpec arun_spec{.name = "arun", .signature = &run_signature, .doc = arun_doc, .coroutine = arun};

constexpr const char* build_pipeline_doc = R"(Compose expand, retrieve-and-fuse, the optional rerank and synthesis.

Returns:
    Pipeline: The map-reduce pipeline over StrategyState.
)";

const Signature build_pipeline_signature{{{"self"}}, "Pipeline"};

// Reads `_transformer`, `_retriever`, `_fusion_fn` and the reranker slot at build time, so the
// pipeline uses the values current when it is built.
Obj build_pipeline(Args& a) {
    auto [self] = a.params<1>();
    Keys keys(a);
    Obj queries = keys("QUERIES"_id), chunks = keys("CHUNKS"_id);
    Obj expand_inputs = new_dict();
    // Input map `{QUERY: USER_QUERY}`: the transformer's query input is fed from the user's
    // question. Its output list is written under QUERIES, which the map step below reads.
    dict_set(expand_inputs, keys("QUERY"_id).get(), keys("USER_QUERY"_id));
    Obj expand =
        presets::component_step(a, self.attr("_transformer"_id), expand_inputs, queries, name("expand_query"_id));
    // The map step uses the retriever as `map_func` over the QUERIES list, through the retrieval
    // input map built for that key. `_fusion_fn` reduces the per-query chunk lists into one list
    // under CHUNKS; for example, three expanded queries give three lists fused into one.
    Obj retrieve_and_fuse = call(a.global("map_reduce"_g), {},
                                 Kwargs{"output_state"_kw(chunks), "map_func"_kw(self.attr("_retriever"_id)),
                                        "reduce_func"_kw(self.attr("_fusion_fn"_id)),
                                        "input_map"_kw(presets::retrieval_input_map(keys, "QUERIES"_id)),
                                        "name"_kw(name("retrieve_and_fuse"_id))});
    Obj pipeline = presets::compose(expand, retrieve_and_fuse);
    Obj reranker = self.attr("reranker"_id);
    // The rerank step is added only when the slot holds a reranker. It sits between fusion and
    // synthesis, so it reorders the fused list.
    if (!reranker.is_none()) pipeline = presets::compose(pipeline, presets::linear_rerank_step(a, keys, reranker));
    pipeline =
        presets::compose(pipeline, presets::linear_synthesize_step(a, keys, self.attr("_response_synthesizer"_id)));
    // Set on the final composed pipeline, so the whole chain runs over StrategyState.
    pipeline.set_attr("state_type"_id, a.global("StrategyState"_g).get());
    return pipeline;
}

const FunctionSpec build_pipeline_spec{.name = "_build_pipeline",
                                       .signature = &build_pipeline_signature,
                                       .doc = build_pipeline_doc,
                                       .body = build_pipeline};

}  // namespace

// Every import comes first, because the reranker marker and the class below look up BaseReranker,
// uses, cast and Strategy as module attributes.
void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    from_import(module, "collections.abc", {"Callable"});
    from_import(module, "typing", {"Any", "cast"});
    from_import(module, "orvo_core.schema", {"Chunk"});
    from_import(module, "orvo_generation.response_synthesizer.response_synthesizer", {"ResponseSynthesizer"});
    from_import(module, "orvo_pipeline.pipeline.pipeline", {"Pipeline"});
    from_import(module, "orvo_pipeline.steps", {"map_reduce", "step"});
    from_import(module, "orvo_retrieval.query_transformer.query_transformer", {"BaseQueryTransformer"});
    from_import(module, "orvo_retrieval.reranker.reranker", {"BaseReranker"});
    from_import(module, "orvo_retrieval.retriever.retriever", {"BaseRetriever"});
    from_import(module, "orvo_rag.blocks.retrieval.utils", {"resolve_fusion_fn"});
    from_import(module, "orvo_rag.constants", {"StateKeys"});
    from_import(module, "orvo_rag.core", {"Strategy", "uses"});
    from_import(module, "orvo_rag.core.state", {"StrategyState"});
    from_import(module, "orvo_rag.exceptions", {"RAGValueError"});

    // `reranker = cast(BaseReranker | None, uses(description=...))`: the marker itself.
    Obj reranker_hint = Obj::steal(PyNumber_Or(module.attr("BaseReranker").get(), Py_None));
    Obj reranker_marker = call(module.attr("uses"), {},
                               Kwargs{"description"_kw(text("Optional reranker for improving retrieval quality"))});
    // typing.cast returns its second argument unchanged at run time, so the class attribute
    // `reranker` is the `uses(...)` marker itself.
    Obj reranker_slot = call(module.attr("cast"), {reranker_hint, reranker_marker});
    const Methods methods(module);
    // `_validate_top_k` is a static method, so it takes no self. validate_top_k_through still
    // reaches it as an attribute of the instance.
    set_global(module, "MapReduceRAG",
               make_class(module, {.name = "MapReduceRAG",
                                   .doc = map_reduce_rag_doc,
                                   .bases = {module.attr("Strategy")},
                                   .body = {{"__annotations__", dict({{"reranker", text("BaseReranker | None")}})},
                                            {"reranker", reranker_slot},
                                            methods.method(init_spec),
                                            methods.static_method(validate_top_k_spec),
                                            methods.method(run_spec),
                                            methods.method(arun_spec),
                                            methods.method(build_pipeline_spec)}}));
}

}  // namespace orvo_rag::strategies::map_reduce_rag
