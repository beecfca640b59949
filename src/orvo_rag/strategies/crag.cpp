// Body of `orvo_rag.strategies.crag`: corrective RAG, routing each run by how relevant its chunks are.
#include "orvo_rag/errors.h"
#include "orvo_rag/modules.h"
#include "orvo_rag/preset_steps.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"

namespace orvo_rag::strategies::crag {

using namespace rt;
using presets::Keys;

namespace {

// Set as the module's `__doc__`.
constexpr const char* module_doc = R"(Corrective RAG (CRAG): relevance-graded retrieval with three generation routes.

References:
    NONE
)";

// Given to make_class as the CRAG class docstring.
constexpr const char* crag_doc = R"(Corrective RAG with relevance-based routing.

Pipeline:
    retrieve → decide → one of three routes:
        relevant:   [rerank?] → generate from the retrieved chunks
        irrelevant: [web retrieval?] → [rerank?] → generate
        ambiguous:  filtered chunks → [rerank?] → generate

The relevance evaluator grades the retrieved chunks: when it keeps all of them the route is
"relevant", when it keeps none "irrelevant", otherwise "ambiguous". Without an evaluator every run
is "relevant". The web retriever replaces the chunks on the irrelevant route; without one, that route
answers from the retrieved chunks all the same. The reranker reorders a route's chunks before its
synthesis.

Args:
    retriever (BaseRetriever): The primary retriever.
    response_synthesizer (ResponseSynthesizer): Answers the question from the chunks.

Raises:
    RAGRuntimeError: When a run meets a decision outside "relevant", "irrelevant" and "ambiguous".

Attributes:
    relevance_evaluator (BaseRelevanceFilter | None): Optional relevance evaluator used to classify
        retrieval confidence.
    web_retriever (BaseRetriever | None): Optional fallback retriever used for the irrelevant route.
    reranker (BaseReranker | None): Optional reranker for improving chunks before synthesis.
)";

constexpr const char* init_doc = R"(Create the strategy from its primary retriever and response synthesizer.

Args:
    retriever (BaseRetriever): The primary retriever.
    response_synthesizer (ResponseSynthesizer): Answers the question from the chunks.
)";

// No defaults, so both components are required. Neither is checked for None here.
const Signature init_signature{
    {{"self"}, {"retriever", "BaseRetriever"}, {"response_synthesizer", "ResponseSynthesizer"}}, "None"};

// Runs the base initialiser first through super(), then stores the two components under
// underscored names. _build_pipeline and _build_generate_steps read them back. The three optional
// slots are not set here.
Obj init(Args& a) {
    auto [self, retriever, response_synthesizer] = a.params<3>();
    presets::init_base(a);
    self.set_attr("_retriever"_id, retriever.get());
    self.set_attr("_response_synthesizer"_id, response_synthesizer.get());
    return none();
}

// Installed as CRAG.__init__ by methods.method.
const FunctionSpec init_spec{.name = "__init__", .signature = &init_signature, .doc = init_doc, .body = init};

constexpr const char* decide_doc = R"(Grade the retrieved chunks and decide the route.

Args:
    query (str): The question.
    chunks (list[Chunk]): The retrieved chunks.

Returns:
    tuple[Decision, list[Chunk]]: The decision and the chunks the evaluator kept (the retrieved chunks
        when there is no evaluator).
)";

const Signature decide_signature{{{"self"}, {"query", "str"}, {"chunks", "list[Chunk]"}},
                                 "tuple[Decision, list[Chunk]]"};

// Counts decide, never contents: the evaluator keeping as many chunks as it got is "relevant".
Coro decide_retrieval(Args a) {
    auto [self, query, chunks] = a.params<3>();
    // Read from the instance at every run, so an evaluator assigned after construction applies to
    // the next run.
    Local evaluator = self.attr("relevance_evaluator"_id);
    // With no evaluator, every run is RELEVANT and the chunks pass through unchanged.
    if (evaluator.is_none()) co_return tuple({a.global("RELEVANT"_g), chunks});
    Local filtering = call_method(evaluator, "filter"_id, {}, Kwargs{"chunks"_kw(chunks), "query"_kw(query)});
    Local filtered = co_await std::move(filtering);
    // PyObject_Length returns -1 with an exception set when the result has no length. throw_error
    // rethrows it.
    const Py_ssize_t kept = PyObject_Length(filtered.get());
    if (kept < 0) throw_error();
    // The evaluator kept nothing, so the route is IRRELEVANT and carries the empty filtered
    // result.
    if (kept == 0) co_return tuple({a.global("IRRELEVANT"_g), filtered});
    const Py_ssize_t retrieved = PyObject_Length(chunks.get());
    if (retrieved < 0) throw_error();
    // With 5 retrieved, keeping 5 gives RELEVANT and keeping 3 gives AMBIGUOUS. Any count other
    // than the retrieved count is AMBIGUOUS, including more than were retrieved.
    co_return tuple({kept == retrieved ? a.global("RELEVANT"_g) : a.global("AMBIGUOUS"_g), filtered});
}

const FunctionSpec decide_spec{
    .name = "_decide_retrieval", .signature = &decide_signature, .doc = decide_doc, .coroutine = decide_retrieval};

constexpr const char* route_decision_doc = R"(Operation of the "decide_retrieval_route" step.

Args:
    data (dict[str, Any]): The step input, holding "query" and "chunks".

Returns:
    tuple[Decision, list[Chunk]]: The decision and the kept chunks, spread over "retrieval_decision"
        and "filtered_chunks".
)";

const Signature route_decision_signature{{{"self"}, {"data", "dict[str, Any]"}}, "tuple[Decision, list[Chunk]]"};

// The operation of the "decide_retrieval_route" step. The pair it returns is spread by that step
// over its two output keys.
Coro route_decision_op(Args a) {
    auto [self, data] = a.params<2>();
    const Keys keys(a);
    // The query is read with `[]`, so a missing key raises. The chunks are read with `.get`, so a
    // missing key gives None.
    Local query = presets::data_item(data, keys("QUERY"_id));
    Local chunks = presets::data_get(data, keys("CHUNKS"_id));
    // Any falsy chunks value (None or an empty list) becomes a fresh empty list. With an
    // evaluator, an empty list then yields IRRELEVANT.
    if (!chunks.truthy()) chunks = new_list();
    // Called through the instance attribute, so a subclass override of _decide_retrieval is used.
    Local deciding = call_method(self, "_decide_retrieval"_id, {}, Kwargs{"query"_kw(query), "chunks"_kw(chunks)});
    Local decided = co_await std::move(deciding);
    co_return decided;
}

const FunctionSpec route_decision_spec{.name = "_route_decision_op",
                                       .signature = &route_decision_signature,
                                       .doc = route_decision_doc,
                                       .coroutine = route_decision_op};

constexpr const char* unexpected_route_doc = R"(Operation of the default route: refuse a decision outside the three.

Args:
    data (dict[str, Any]): The step input, holding "retrieval_decision".

Raises:
    RAGRuntimeError: Always, naming the decision.
)";

const Signature unexpected_route_signature{{{"data", "dict[str, Any]"}}, "None"};

// Static: it takes only the step input. raise_formatted throws, so the function never returns.
Obj unexpected_route_op(Args& a) {
    auto [data] = a.params<1>();
    Keys keys(a);
    // A missing decision key gives None here, and the message then shows "None".
    Obj route = presets::data_get(data, keys("RETRIEVAL_DECISION"_id));
    Obj shown = Obj::steal(PyObject_Format(route.get(), nullptr));
    raise_formatted(a, "RAGRuntimeError"_id,
                    "Unsupported retrieval decision: %U. Make the retrieval evaluator return a supported decision and "
                    "retry.",
                    shown.get());
}

const FunctionSpec unexpected_route_spec{.name = "_unexpected_route_op",
                                         .signature = &unexpected_route_signature,
                                         .doc = unexpected_route_doc,
                                         .body = unexpected_route_op};

constexpr const char* generate_steps_doc = R"(Build one route's generation steps: the optional rerank, then synthesis.

Args:
    chunk_state (str): The state key the route answers from.
    prefix (str): The route name that starts each step name.

Returns:
    list[Any]: "<prefix>_rerank" (when a reranker is set) and "<prefix>_synthesize".
)";

const Signature generate_steps_signature{{{"self"}, {"chunk_state", "str"}, {"prefix", "str"}}, "list[Any]"};

Obj build_generate_steps(Args& a) {
    auto [self, chunk_state, prefix] = a.params<3>();
    Keys keys(a);
    // The prefix is formatted to a str so the concatenation below always has text. For example,
    // prefix "relevant" gives "relevant_rerank" and "relevant_synthesize".
    Obj prefix_text = Obj::steal(PyObject_Format(prefix.get(), nullptr));
    auto named = [&](PyObject* suffix) { return Obj::steal(PyUnicode_Concat(prefix_text.get(), suffix)); };
    Obj steps = new_list();
    Obj reranker = self.attr("reranker"_id);
    // Synthesis reads chunk_state unless a rerank step is added first.
    Obj synthesis_chunks = chunk_state;
    if (!reranker.is_none()) {
        list_append(steps, presets::chunks_step(a, keys, reranker, chunk_state, named("_rerank"_id)));
        synthesis_chunks = keys("CHUNKS"_id);  // the reranker wrote its result there
    }
    // The synthesizer is the one stored by __init__.
    list_append(steps, presets::synthesize_step(a, keys, self.attr("_response_synthesizer"_id), synthesis_chunks,
                                                named("_synthesize"_id)));
    // One step (synthesize) or two steps (rerank, then synthesize), in that order.
    return steps;
}

const FunctionSpec generate_steps_spec{.name = "_build_generate_steps",
                                       .signature = &generate_steps_signature,
                                       .doc = generate_steps_doc,
                                       .body = build_generate_steps};

// The switch condition, the decision as text. Every build gets a condition of its own: this function
// (the closure of the pipeline builder) bound to the strategy, which costs a bound method, not a new function.
const Signature condition_signature{{{"self"}, {"state"}}};

// Returns the decision as a str so it compares equal to the text keys of the routes dict. For
// example, "ambiguous" selects the ambiguous route. A missing decision key raises.
Obj route_condition(Args& a) {
    auto [self, state] = a.params<2>();
    Keys keys(a);
    return Obj::steal(PyObject_Str(presets::data_item(state, keys("RETRIEVAL_DECISION"_id)).get()));
}

// The qualname is that of a nested function of _build_pipeline, which is where introspection shows
// it.
const FunctionSpec condition_spec{.name = "route_condition",
                                  .qualname = "CRAG._build_pipeline.<locals>.route_condition",
                                  .signature = &condition_signature,
                                  .body = route_condition};

constexpr const char* build_pipeline_doc = R"(Compose retrieve, decide and the three-route switch.

Returns:
    Pipeline: The corrective pipeline over StrategyState.
)";

const Signature build_pipeline_signature{{{"self"}}, "Pipeline"};

Obj build_pipeline(Args& a) {
    auto [self] = a.params<1>();
    Keys keys(a);
    Obj chunks = keys("CHUNKS"_id), decision = keys("RETRIEVAL_DECISION"_id);
    // Retrieval writes CHUNKS. Its query comes from USER_QUERY; filter, top_k and threshold come
    // from the state keys of the same names.
    Obj retrieve =
        presets::component_step(a, self.attr("_retriever"_id), presets::retrieval_input_map(keys, "USER_QUERY"_id),
                                chunks, name("retrieve"_id));

    Obj decide_inputs = new_dict();
    dict_set(decide_inputs, keys("QUERY"_id).get(), keys("USER_QUERY"_id));
    dict_set(decide_inputs, chunks.get(), chunks);
    // output_state is a two-key list, so the returned tuple lands in RETRIEVAL_DECISION and
    // FILTERED_CHUNKS, in that order.
    Obj decide =
        presets::transform_step(a, self.attr("_route_decision_op"_id), decide_inputs,
                                list({decision, keys("FILTERED_CHUNKS"_id)}), name("decide_retrieval_route"_id));

    // Goes through the Python-visible method, so subclass overrides apply. The prefix is the
    // module constant, so step names read like "ambiguous_synthesize".
    auto generate = [&](const Obj& chunk_state, GlobalName prefix) {
        return call_method(self, "_build_generate_steps"_id, {},
                           Kwargs{"chunk_state"_kw(chunk_state), "prefix"_kw(a.global(prefix))});
    };
    // The relevant route answers from CHUNKS, the retrieved chunks. The ambiguous route answers
    // from the evaluator's kept chunks.
    Obj relevant = generate(chunks, "RELEVANT"_g);
    Obj ambiguous = generate(keys("FILTERED_CHUNKS"_id), "AMBIGUOUS"_g);
    Obj irrelevant;
    Obj web_retriever = self.attr("web_retriever"_id);
    if (web_retriever.is_none()) {
        // Without a web retriever, CHUNKS still holds the retrieved chunks, so the irrelevant
        // route answers from them.
        irrelevant = generate(chunks, "IRRELEVANT"_g);
    } else {
        // Web retrieval overwrites CHUNKS, so the rerank and synthesize steps that follow read the
        // web results. "web_retrieve" runs first.
        irrelevant = list({presets::component_step(
            a, web_retriever, presets::retrieval_input_map(keys, "USER_QUERY"_id), chunks, name("web_retrieve"_id))});
        call_method(irrelevant, "extend"_id, {generate(chunks, "IRRELEVANT"_g)});
    }

    // The default route reads only RETRIEVAL_DECISION. An error-handler instance is made on each
    // build, and this is the only step given one.
    Obj default_inputs = new_dict();
    dict_set(default_inputs, decision.get(), decision);
    Obj fallback =
        presets::transform_step(a, self.attr("_unexpected_route_op"_id), default_inputs, keys("RESPONSE"_id),
                                name("raise_unexpected_route"_id), call(a.global("PassThroughBaseErrorHandler"_g)));

    // The route keys are the module's constant texts, so route_condition's str output selects
    // among them.
    Obj routes = new_dict();
    dict_set(routes, a.global("RELEVANT"_g).get(), relevant);
    dict_set(routes, a.global("IRRELEVANT"_g).get(), irrelevant);
    dict_set(routes, a.global("AMBIGUOUS"_g).get(), ambiguous);
    // a.closure() is the route_condition function attached to _build_pipeline below. It is bound
    // to this strategy on each build.
    Obj route = presets::switch_step(a, presets::bound(a.closure(), self), routes, fallback,
                                     name("route_by_retrieval_decision"_id));

    // `(retrieve | decide) | route`, using the steps' own `|` composition. state_type is set on
    // the composed result.
    Obj pipeline = presets::compose(presets::compose(retrieve, decide), route);
    pipeline.set_attr("state_type"_id, a.global("StrategyState"_g).get());
    return pipeline;
}

const FunctionSpec build_pipeline_spec{.name = "_build_pipeline",
                                       .signature = &build_pipeline_signature,
                                       .doc = build_pipeline_doc,
                                       .body = build_pipeline};

}  // namespace

// Runs once as the module body. Every import precedes the class statement because the slots and
// bases are read from these globals.
void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    from_import(module, "typing", {"Any", "Final", "Literal", "cast"});
    from_import(module, "orvo_core.schema", {"Chunk"});
    from_import(module, "orvo_generation.relevance_filter.relevance_filter", {"BaseRelevanceFilter"});
    from_import(module, "orvo_generation.response_synthesizer.response_synthesizer", {"ResponseSynthesizer"});
    from_import(module, "orvo_pipeline.pipeline.pipeline", {"Pipeline"});
    from_import(module, "orvo_pipeline.steps", {"step", "switch", "transform"});
    from_import(module, "orvo_retrieval.reranker.reranker", {"BaseReranker"});
    from_import(module, "orvo_retrieval.retriever.retriever", {"BaseRetriever"});
    from_import(module, "orvo_rag.constants", {"StateKeys"});
    from_import(module, "orvo_rag.core", {"Strategy", "uses"});
    from_import(module, "orvo_rag.core.state", {"StrategyState"});
    from_import(module, "orvo_rag.error_handler", {"PassThroughBaseErrorHandler"});
    from_import(module, "orvo_rag.exceptions", {"RAGRuntimeError"});

    // Decision = Literal["relevant", "irrelevant", "ambiguous"]; the same three texts are the constants.
    Obj relevant = text("relevant"), irrelevant = text("irrelevant"), ambiguous = text("ambiguous");
    // Decision is the imported Literal subscripted with the same three str objects that the
    // constants are bound to.
    set_global(
        module, "Decision",
        Obj::steal(PyObject_GetItem(module.attr("Literal").get(), tuple({relevant, irrelevant, ambiguous}).get())));
    // A fresh module `__annotations__` dict. It is filled with text annotations, in keeping with
    // the deferred annotations imported above.
    Obj module_annotations = new_dict();
    module.set_attr("__annotations__", module_annotations);
    for (const auto& [constant, value] :
         {std::pair{"RELEVANT", relevant}, {"IRRELEVANT", irrelevant}, {"AMBIGUOUS", ambiguous}}) {
        dict_set(module_annotations, constant, text("Final[Decision]"));
        set_global(module, constant, value);
    }

    // Each slot's value is `cast(<component> | None, uses(description=...))`, which is the marker itself.
    Obj cast = module.attr("cast"), uses = module.attr("uses");
    // The hint is `Component | None`, computed with `|` on the class and None.
    auto slot = [&](const char* component, const char* description) {
        Obj hint = Obj::steal(PyNumber_Or(module.attr(component).get(), Py_None));
        return call(cast, {hint, call(uses, {}, Kwargs{"description"_kw(text(description))})});
    };
    // Text annotations naming the three optional slots, in the class namespace.
    Obj slot_hints = dict({{"relevance_evaluator", text("BaseRelevanceFilter | None")},
                           {"web_retriever", text("BaseRetriever | None")},
                           {"reranker", text("BaseReranker | None")}});
    const Methods methods(module);
    // The class body is built in this order: annotations, the three slots, then the methods.
    // _unexpected_route_op is static, and _build_pipeline carries route_condition as its closure.
    // CRAG becomes a module global only after make_class returns.
    set_global(
        module, "CRAG",
        make_class(
            module,
            {.name = "CRAG",
             .doc = crag_doc,
             .bases = {module.attr("Strategy")},
             .body = {
                 {"__annotations__", slot_hints},
                 {"relevance_evaluator",
                  slot("BaseRelevanceFilter", "Optional relevance evaluator used to classify retrieval confidence")},
                 {"web_retriever", slot("BaseRetriever", "Optional fallback retriever used for the irrelevant route")},
                 {"reranker", slot("BaseReranker", "Optional reranker for improving chunks before synthesis")},
                 methods.method(init_spec),
                 methods.method(decide_spec),
                 methods.method(route_decision_spec),
                 methods.static_method(unexpected_route_spec),
                 methods.method(generate_steps_spec),
                 methods.method(build_pipeline_spec, {}, make_function(module, condition_spec))}}));
}

}  // namespace orvo_rag::strategies::crag
