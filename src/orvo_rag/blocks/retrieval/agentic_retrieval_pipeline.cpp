// Body of `orvo_rag.blocks.retrieval.agentic_retrieval_pipeline`: the bounded retrieve-select-evaluate loop.
#include "orvo_rag/errors.h"
#include "orvo_rag/modules.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"
#include "runtime/iteration.h"

namespace orvo_rag::blocks::retrieval::agentic_retrieval_pipeline {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Agentic retrieval block: a bounded retrieve-select-evaluate loop.

References:
    NONE
)";

// ---- the stage type aliases

Obj callable_of_anything(const Obj& module) {
    // Builds `Callable[..., Any]` by subscripting the imported `Callable` with the tuple
    // (Ellipsis, Any), the same object that annotation would produce.
    return Obj::steal(
        PyObject_GetItem(module.attr("Callable").get(), tuple({Obj::borrow(Py_Ellipsis), module.attr("Any")}).get()));
}

// Folds the members with the host's `|` from left to right: for (A, B, C) it yields (A | B) | C;
// the first member is taken unchanged and an empty list leaves the result empty.
Obj union_of(std::initializer_list<Obj> members) {
    Obj result;
    for (const Obj& member : members) result = result ? Obj::steal(PyNumber_Or(result.get(), member.get())) : member;
    return result;
}

constexpr const char* policy_doc = R"(What remains of the selection when the loop ends without sufficient evidence.

Attributes:
    BEST_EFFORT (str): Keep the chunks selected in the last round.
    EMPTY (str): Return an empty chunk list.
)";

constexpr const char* block_doc = R"(Pipeline block that retrieves chunks for a query in bounded rounds.

Each round retrieves candidates with the current `top_k`, lets the selector choose chunks from them and
lets the evaluator judge whether the chosen chunks suffice. While they do not and rounds remain, the
next round retrieves again with `top_k` grown by the initial `top_k` (capped at `max_top_k`). When the
loop ends, `on_insufficient` decides what remains of an insufficient selection. `build()` returns a new
pipeline on every call; built pipelines read the block's attributes when they run.

Args:
    retriever (BaseRetriever): The retriever, called once per round; not validated.
    selector (SelectorStage): Chooses chunks from the round's candidates.
    evaluator (EvaluatorStage): Judges whether the selected chunks suffice.
    max_rounds (int, optional): Maximum number of rounds. Defaults to 2.
    top_k (int, optional): Candidate count of the first round and growth step of each retry.
        Defaults to 10.
    max_top_k (int | None, optional): Cap of the grown `top_k`. Defaults to None (no cap).
    selected_chunk_limit (int, optional): Maximum selection size, passed to the selector. Defaults to 5.
    on_insufficient (OnInsufficientPolicy | str, optional): Terminal policy.
        Defaults to OnInsufficientPolicy.BEST_EFFORT.

Raises:
    RAGValueError: If a numeric limit or `on_insufficient` is invalid.
    RAGTypeError: If the selector or the evaluator is of an unsupported kind.

Attributes:
    retriever (BaseRetriever): The retriever.
    selector (SelectorStage): The selector stage.
    evaluator (EvaluatorStage): The evaluator stage.
    max_rounds (int): Maximum number of rounds.
    top_k (int): Candidate count of the first round and growth step of each retry.
    max_top_k (int | None): Optional cap of the grown `top_k`.
    selected_chunk_limit (int): Maximum selection size, passed to the selector.
    on_insufficient (OnInsufficientPolicy): The terminal policy.
)";

// ---- small helpers

// `data[<module constant>]`: every state key is named through the module's key constants.
Obj read(const Args& a, const Obj& data, GlobalName constant) {
    // The key is the value the module constant is bound to when this runs, and the lookup is the
    // host's `data[key]`, so a missing key surfaces as the host's lookup error.
    Obj key = a.global(constant);
    return Obj::steal(PyObject_GetItem(data.get(), key.get()));
}

// A new list of the constants' current values, in the order given; a step's inputs are listed in
// this order.
Obj key_list(const Args& a, std::initializer_list<GlobalName> constants) {
    Obj keys = new_list();
    for (GlobalName constant : constants) list_append(keys, a.global(constant));
    return keys;
}

// How an f-string shows a value: `format(value)`, with no format given.
Obj formatted(const Obj& value) { return Obj::steal(PyObject_Format(value.get(), nullptr)); }

// The stage check of the constructor and the last resort of stage invocation share one message.
[[noreturn]] void raise_invalid_stage(const Args& a, const Obj& stage_name, const Obj& allow_pipeline) {
    // Only when pipelines are allowed does the message name Pipeline, so evaluator errors mention
    // it and selector errors do not.
    const char* supported_types = allow_pipeline.truthy() ? "Component, LMRequestProcessor, Pipeline, or Callable"
                                                          : "Component, LMRequestProcessor, or Callable";
    // `stage_name` goes through `format()` first, so any object, not only a str, can fill the `%U`
    // slot.
    raise_formatted(a, "RAGTypeError"_id, "Invalid `%U` type. Pass a %s and retry.", formatted(stage_name).get(),
                    supported_types);
}

// Every step of the pipeline is a `transform` built here; each call makes a new
// `PassThroughBaseErrorHandler`, so no two steps share one handler.
Obj step_with_pass_through(const Args& a, const Obj& operation, const Obj& input_states, const Obj& output_state,
                           const char* name) {
    Obj transform = a.global("transform"_g);
    return call(transform, {},
                Kwargs{"operation"_kw(operation), "input_states"_kw(input_states), "output_state"_kw(output_state),
                       "name"_kw(text(name)), "error_handler"_kw(call(a.global("PassThroughBaseErrorHandler"_g)))});
}

// Goes through `_normalize_evaluation`, so both an `EvaluationResult` and a compatible dict such
// as {"is_sufficient": true} are accepted, and unusable data raises RAGValueError rather than
// counting as insufficient.
bool is_sufficient(const Obj& self, const Obj& evaluation) {
    Obj normalized = call_method(self, "_normalize_evaluation"_id, {evaluation});
    return normalized.attr("is_sufficient"_id).truthy();
}

// ---- __init__

const Signature init_signature{{{"self"},
                                {"retriever", "BaseRetriever"},
                                {"selector", "SelectorStage"},
                                {"evaluator", "EvaluatorStage"},
                                {"max_rounds", "int", 2},
                                {"top_k", "int", 10},
                                {"max_top_k", "int | None", none_default},
                                {"selected_chunk_limit", "int", 5},
                                {"on_insufficient", "OnInsufficientPolicy | str", object_default}},
                               "None"};

// The numeric limits are checked before anything is stored, so a bad limit leaves `self` without
// attributes; the stage types are checked only after all attributes are set.
Obj init(Args& a) {
    auto [self, retriever, selector, evaluator, max_rounds, top_k, max_top_k, selected_chunk_limit, on_insufficient] =
        a.params<9>();
    call_method(self, "_validate_numeric_limits"_id, {},
                Kwargs{"max_rounds"_kw(max_rounds), "top_k"_kw(top_k), "max_top_k"_kw(max_top_k),
                       "selected_chunk_limit"_kw(selected_chunk_limit)});
    Obj policy;
    try {
        // Calling the StrEnum with a member or with its value 'best_effort' or 'empty' returns the
        // member, so a plain string is stored as the enum member; any other value raises
        // ValueError.
        policy = call(a.global("OnInsufficientPolicy"_g), {on_insufficient});
    } catch (Error& e) {
        // Only ValueError becomes a RAGValueError chained to it; any other exception from the enum
        // call propagates unchanged.
        if (!e.matches(PyExc_ValueError)) throw;
        raise_wrapped(a, "RAGValueError"_id, "Invalid `on_insufficient`. Use 'best_effort' or 'empty' and retry.", e);
    }
    self.set_attr("retriever"_id, retriever.get());
    self.set_attr("selector"_id, selector.get());
    self.set_attr("evaluator"_id, evaluator.get());
    self.set_attr("max_rounds"_id, max_rounds.get());
    self.set_attr("top_k"_id, top_k.get());
    self.set_attr("max_top_k"_id, max_top_k.get());
    self.set_attr("selected_chunk_limit"_id, selected_chunk_limit.get());
    self.set_attr("on_insufficient"_id, policy.get());
    // The selector may not be a Pipeline while the evaluator may, matching the members of
    // `SelectorStage` and `EvaluatorStage`.
    call_method(self, "_validate_stage_type"_id, {name("selector"_id), self.attr("selector"_id)},
                Kwargs{"allow_pipeline"_kw(boolean(false))});
    call_method(self, "_validate_stage_type"_id, {name("evaluator"_id), self.attr("evaluator"_id)},
                Kwargs{"allow_pipeline"_kw(boolean(true))});
    return none();
}

const FunctionSpec init_spec{.name = "__init__", .signature = &init_signature, .body = init};

// ---- build

constexpr const char* build_doc = R"(Build a new agentic retrieval pipeline.

Returns:
    Pipeline: A new pipeline of the steps "agentic_retrieval_normalize_state", "agentic_retrieval_loop"
        (retrieve, select, evaluate, prepare retry) and "agentic_retrieval_finalize", whose state type
        is AgenticRetrievalState.
)";

const Signature self_returning_pipeline{{{"self"}}, "Pipeline"};

// Each call builds new step objects and a new Pipeline; the steps hold bound methods and closures
// of `self`, so they read the block's attributes when they run, not when they are built.
Obj build(Args& a) {
    auto [self] = a.params<1>();
    Obj normalize = call_method(self, "_build_normalize_state_step"_id);
    Obj retrieve = call_method(self, "_build_retrieve_step"_id);
    Obj select = call_method(self, "_build_select_step"_id);
    Obj evaluate = call_method(self, "_build_evaluate_step"_id);
    Obj prepare_retry = call_method(self, "_build_prepare_retry_step"_id);
    // With `max_rounds` = 2, sufficiency never reached and `top_k` 10: round_idx 0 retrieves 10
    // and moves to 1 with `top_k` 20; 1 < 2, so it retrieves 20 and moves to 2; 2 < 2 fails and
    // the loop ends after exactly `max_rounds` retrievals.
    Obj loop =
        call(a.global("while_do"_g), {},
             Kwargs{"body"_kw(list({retrieve, select, evaluate, prepare_retry})),
                    "condition"_kw(self.attr("_should_continue_loop"_id)), "name"_kw(text("agentic_retrieval_loop"))});
    Obj finalize = call_method(self, "_build_finalize_step"_id);
    // The finalize step overwrites `selected_chunks`, so that key of the final state holds the
    // policy's result.
    return call(
        a.global("Pipeline"_g), {},
        Kwargs{"steps"_kw(list({normalize, loop, finalize})), "state_type"_kw(a.global("AgenticRetrievalState"_g))});
}

const FunctionSpec build_spec{.name = "build", .signature = &self_returning_pipeline, .doc = build_doc, .body = build};

// ---- _build_normalize_state_step and its operation

const Signature normalize_state_signature{{{"data", "dict[str, Any]"}},
                                          "tuple[int, int, int, int, int, list[Chunk], list[Chunk], EvaluationResult]"};

// Closes over the block, whose current configuration every run starts from.
Obj normalize_state(Args& a) {
    // Only the query comes from the incoming data; every other field comes from a new state built
    // from the block's current attributes, so each run starts again at round 0 with empty lists
    // and an insufficient evaluation.
    auto [data] = a.params<1>();
    Obj self = a.closure();
    Obj serialize = self.attr("_serialize_initial_state"_id);
    Obj normalize = self.attr("_normalize_initial_state"_id);
    Obj state = call(normalize, {read(a, data, "_STATE_QUERY"_g)});
    return call(serialize, {state});
}

const FunctionSpec normalize_state_spec{
    .name = "_normalize_state",
    .qualname = "AgenticRetrievalPipeline._build_normalize_state_step.<locals>._normalize_state",
    .signature = &normalize_state_signature,
    .body = normalize_state};

const Signature self_returning_any{{{"self"}}, "Any"};

Obj build_normalize_state_step(Args& a) {
    auto [self] = a.params<1>();
    // The block is passed as the closure of the new function, which reads it back through
    // `a.closure()` when it runs.
    Obj operation = make_function_in(a, normalize_state_spec, {}, self);
    // The one input is the query; the eight outputs are named positionally by
    // `_NORMALIZED_STATE_OUTPUTS`, whose order must match the tuple built by
    // `_serialize_initial_state`.
    return step_with_pass_through(a, operation, key_list(a, {"_STATE_QUERY"_g}),
                                  a.global("_NORMALIZED_STATE_OUTPUTS"_g), "agentic_retrieval_normalize_state");
}

const FunctionSpec build_normalize_state_step_spec{
    .name = "_build_normalize_state_step", .signature = &self_returning_any, .body = build_normalize_state_step};

// ---- the loop body's step builders and the finalize step

Obj build_retrieve_step(Args& a) {
    auto [self] = a.params<1>();
    // Reads the query and the current `top_k` and writes the round's candidates to
    // `candidate_chunks`, replacing those of the previous round.
    return step_with_pass_through(a, self.attr("_run_retriever"_id), key_list(a, {"_STATE_QUERY"_g, "_STATE_TOP_K"_g}),
                                  a.global("_STATE_CANDIDATE_CHUNKS"_g), "agentic_retrieval_retrieve");
}

const FunctionSpec build_retrieve_step_spec{
    .name = "_build_retrieve_step", .signature = &self_returning_any, .body = build_retrieve_step};

Obj build_select_step(Args& a) {
    auto [self] = a.params<1>();
    // The selector sees only this round's candidates, so a retry's selection never mixes in chunks
    // from earlier rounds.
    return step_with_pass_through(
        a, self.attr("_run_selector"_id),
        key_list(a, {"_STATE_QUERY"_g, "_STATE_CANDIDATE_CHUNKS"_g, "_STATE_SELECTED_CHUNK_LIMIT"_g}),
        a.global("_STATE_SELECTED_CHUNKS"_g), "agentic_retrieval_select");
}

const FunctionSpec build_select_step_spec{
    .name = "_build_select_step", .signature = &self_returning_any, .body = build_select_step};

Obj build_evaluate_step(Args& a) {
    auto [self] = a.params<1>();
    // Evaluates the chunks just selected, so the verdict always refers to the current round's
    // selection.
    return step_with_pass_through(a, self.attr("_run_evaluator"_id),
                                  key_list(a, {"_STATE_QUERY"_g, "_STATE_SELECTED_CHUNKS"_g}),
                                  a.global("_STATE_EVALUATION"_g), "agentic_retrieval_evaluate");
}

const FunctionSpec build_evaluate_step_spec{
    .name = "_build_evaluate_step", .signature = &self_returning_any, .body = build_evaluate_step};

Obj build_prepare_retry_step(Args& a) {
    auto [self] = a.params<1>();
    // The two outputs take, in order, the two members of the tuple `_prepare_retry` returns: the
    // next round index and the next `top_k`.
    return step_with_pass_through(
        a, self.attr("_prepare_retry"_id),
        key_list(a, {"_STATE_EVALUATION"_g, "_STATE_ROUND_IDX"_g, "_STATE_TOP_K"_g, "_STATE_INITIAL_TOP_K"_g}),
        key_list(a, {"_STATE_ROUND_IDX"_g, "_STATE_TOP_K"_g}), "agentic_retrieval_prepare_retry");
}

const FunctionSpec build_prepare_retry_step_spec{
    .name = "_build_prepare_retry_step", .signature = &self_returning_any, .body = build_prepare_retry_step};

const Signature finalize_lambda_signature{{{"data"}}};

// `lambda data: self._finalize_selected_chunks(data[...], data[...])`, closing over the block.
Obj finalize_lambda(Args& a) {
    // Reads the final evaluation and selection and returns what the terminal policy leaves of the
    // selection.
    auto [data] = a.params<1>();
    Obj finalize = a.closure().attr("_finalize_selected_chunks"_id);
    Obj evaluation = read(a, data, "_STATE_EVALUATION"_g);
    Obj selected_chunks = read(a, data, "_STATE_SELECTED_CHUNKS"_g);
    return call(finalize, {evaluation, selected_chunks});
}

const FunctionSpec finalize_lambda_spec{.name = "<lambda>",
                                        .qualname = "AgenticRetrievalPipeline._build_finalize_step.<locals>.<lambda>",
                                        .signature = &finalize_lambda_signature,
                                        .body = finalize_lambda};

Obj build_finalize_step(Args& a) {
    auto [self] = a.params<1>();
    Obj operation = make_function_in(a, finalize_lambda_spec, {}, self);
    return step_with_pass_through(a, operation, key_list(a, {"_STATE_EVALUATION"_g, "_STATE_SELECTED_CHUNKS"_g}),
                                  a.global("_STATE_SELECTED_CHUNKS"_g), "agentic_retrieval_finalize");
}

const FunctionSpec build_finalize_step_spec{
    .name = "_build_finalize_step", .signature = &self_returning_any, .body = build_finalize_step};

// ---- _should_continue_loop

const Signature should_continue_signature{{{"self"}, {"state", "dict[str, Any]"}}, "bool"};

// Stops as soon as the evaluation suffices; otherwise continues while `round_idx` < `max_rounds`,
// where `max_rounds` is the copy stored in the state at normalization.
Obj should_continue_loop(Args& a) {
    auto [self, state] = a.params<2>();
    if (is_sufficient(self, read(a, state, "_STATE_EVALUATION"_g))) return boolean(false);
    Obj round_idx = read(a, state, "_STATE_ROUND_IDX"_g);
    Obj max_rounds = read(a, state, "_STATE_MAX_ROUNDS"_g);
    // Returns the host's `<` result as it is, which the loop treats as its truth value.
    return Obj::steal(PyObject_RichCompare(round_idx.get(), max_rounds.get(), Py_LT));
}

const FunctionSpec should_continue_loop_spec{
    .name = "_should_continue_loop", .signature = &should_continue_signature, .body = should_continue_loop};

// ---- initial state and numeric limits

const Signature normalize_initial_state_signature{{{"self"}, {"query", "str"}}, "AgenticRetrievalState"};

// The block's `top_k` fills both `initial_top_k` and `top_k`: the first stays fixed as the growth
// step while the second grows; the fields not passed keep the model's defaults.
Obj normalize_initial_state(Args& a) {
    auto [self, query] = a.params<2>();
    return call(a.global("AgenticRetrievalState"_g), {},
                Kwargs{"query"_kw(query), "initial_top_k"_kw(self.attr("top_k"_id)), "top_k"_kw(self.attr("top_k"_id)),
                       "max_rounds"_kw(self.attr("max_rounds"_id)),
                       "selected_chunk_limit"_kw(self.attr("selected_chunk_limit"_id))});
}

const FunctionSpec normalize_initial_state_spec{.name = "_normalize_initial_state",
                                                .signature = &normalize_initial_state_signature,
                                                .body = normalize_initial_state};

const Signature serialize_initial_state_signature{
    {{"state", "AgenticRetrievalState"}}, "tuple[int, int, int, int, int, list[Chunk], list[Chunk], EvaluationResult]"};

// The tuple omits `query`, which the normalize step only reads; its order is the one of
// `_NORMALIZED_STATE_OUTPUTS`, and reordering either one would write values to the wrong keys.
Obj serialize_initial_state(Args& a) {
    auto [state] = a.params<1>();
    return tuple({state.attr("initial_top_k"_id), state.attr("top_k"_id), state.attr("round_idx"_id),
                  state.attr("max_rounds"_id), state.attr("selected_chunk_limit"_id), state.attr("candidate_chunks"_id),
                  state.attr("selected_chunks"_id), state.attr("evaluation"_id)});
}

const FunctionSpec serialize_initial_state_spec{.name = "_serialize_initial_state",
                                                .signature = &serialize_initial_state_signature,
                                                .body = serialize_initial_state};

const Signature validate_numeric_limits_signature{
    {{"max_rounds", "int"}, {"top_k", "int"}, {"max_top_k", "int | None"}, {"selected_chunk_limit", "int"}}, "None"};

// The host's `<`, without a type check: uncomparable values raise the host's TypeError.
bool less(const Obj& left, const Obj& right) {
    return check(PyObject_RichCompareBool(left.get(), right.get(), Py_LT)) == 1;
}

Obj validate_numeric_limits(Args& a) {
    auto [max_rounds, top_k, max_top_k, selected_chunk_limit] = a.params<4>();
    Obj one = integer(1);
    if (less(max_rounds, one))
        raise_coded(a, "RAGValueError"_id, "Invalid `max_rounds`. Set it to 1 or more and retry.");
    if (less(top_k, one)) raise_coded(a, "RAGValueError"_id, "Invalid `top_k`. Set it to 1 or more and retry.");
    // A `max_top_k` of None skips both of its checks, meaning no cap.
    if (!max_top_k.is_none() && less(max_top_k, one))
        raise_coded(a, "RAGValueError"_id, "Invalid `max_top_k`. Set it to 1 or more, or omit it, and retry.");
    if (!max_top_k.is_none() && less(max_top_k, top_k))
        raise_coded(a, "RAGValueError"_id, "Invalid `max_top_k`. Set it to at least `top_k`, or omit it, and retry.");
    if (less(selected_chunk_limit, one))
        raise_coded(a, "RAGValueError"_id, "Invalid `selected_chunk_limit`. Set it to 1 or more and retry.");
    return none();
}

const FunctionSpec validate_numeric_limits_spec{.name = "_validate_numeric_limits",
                                                .signature = &validate_numeric_limits_signature,
                                                .body = validate_numeric_limits};

// ---- stage operations and stage invocation

const Signature stage_operation_signature{{{"self"}, {"data", "dict[str, Any]"}}, "list[Chunk]"};
const Signature evaluator_operation_signature{{{"self"}, {"data", "dict[str, Any]"}}, "EvaluationResult"};

// The result of `retrieve` is awaited directly, so it must return an awaitable; the chunks it
// yields are then checked and copied by `_normalize_retrieved_chunks`.
Coro run_retriever(Args a) {
    auto [self, data] = a.params<2>();
    Local query = read(a, data, "_STATE_QUERY"_g);
    Local top_k = read(a, data, "_STATE_TOP_K"_g);
    Local retrieving =
        call_method(self.attr("retriever"_id), "retrieve"_id, {}, Kwargs{"query"_kw(query), "top_k"_kw(top_k)});
    Local retrieved = co_await std::move(retrieving);
    co_return call_method(self, "_normalize_retrieved_chunks"_id, {retrieved});
}

const FunctionSpec run_retriever_spec{
    .name = "_run_retriever", .signature = &stage_operation_signature, .coroutine = run_retriever};

Coro run_selector(Args a) {
    auto [self, data] = a.params<2>();
    // These keywords are spread into the call of a processor, component or callable stage.
    Local kwargs = new_dict();
    dict_set(kwargs, "query"_id, read(a, data, "_STATE_QUERY"_g));
    dict_set(kwargs, "chunks"_id, read(a, data, "_STATE_CANDIDATE_CHUNKS"_g));
    dict_set(kwargs, "selected_chunk_limit"_id, read(a, data, "_STATE_SELECTED_CHUNK_LIMIT"_g));
    Local invoking = call_method(self, "_invoke_stage"_id, {text("selector"), self.attr("selector"_id), kwargs},
                                 Kwargs{"allow_pipeline"_kw(boolean(false))});
    // `_invoke_stage` is a coroutine method, so the call above only creates it and this await runs
    // it.
    Local payload = co_await std::move(invoking);
    // The selection is used as the selector made it: the limit only reaches the selector, as an argument.
    co_return call_method(self, "_normalize_selection"_id, {payload}).attr("selected_chunks"_id);
}

const FunctionSpec run_selector_spec{
    .name = "_run_selector", .signature = &stage_operation_signature, .coroutine = run_selector};

Coro run_evaluator(Args a) {
    auto [self, data] = a.params<2>();
    Local kwargs = new_dict();
    dict_set(kwargs, "query"_id, read(a, data, "_STATE_QUERY"_g));
    dict_set(kwargs, "chunks"_id, read(a, data, "_STATE_SELECTED_CHUNKS"_g));
    // A Pipeline evaluator gets this dict as its initial state, and its final state must then
    // validate as an `EvaluationResult`, so it needs an `is_sufficient` entry.
    Local invoking = call_method(self, "_invoke_stage"_id, {text("evaluator"), self.attr("evaluator"_id), kwargs},
                                 Kwargs{"allow_pipeline"_kw(boolean(true))});
    Local payload = co_await std::move(invoking);
    co_return call_method(self, "_normalize_evaluation"_id, {payload});
}

const FunctionSpec run_evaluator_spec{
    .name = "_run_evaluator", .signature = &evaluator_operation_signature, .coroutine = run_evaluator};

const Signature invoke_stage_signature{{{"self"},
                                        {"stage_name", "str"},
                                        {"stage", "SelectorStage | EvaluatorStage"},
                                        {"kwargs", "dict[str, Any]"},
                                        {"allow_pipeline", "bool", {}, Kind::keyword_only}},
                                       "Any"};

// The first kind that fits decides: request processor, component, nested pipeline, plain callable.
Coro invoke_stage(Args a) {
    // The checks run in order: an object that is both an `LMRequestProcessor` and a `Component`
    // takes the processor path, and the plain callable branch is the last resort.
    auto [self, stage_name, stage, kwargs, allow_pipeline] = a.params<5>();
    if (isinstance(stage, a.global("LMRequestProcessor"_g))) {
        // The processor's `process` is awaited and only its `structured_output` is used; a None
        // output raises RAGValueError instead of reaching the selection or evaluation models.
        Local processing = call_spread(stage.attr("process"_id), kwargs);
        Local lm_output = co_await std::move(processing);
        Local structured_output = lm_output.attr("structured_output"_id);
        if (structured_output.is_none())
            raise_coded(a, "RAGValueError"_id,
                        Obj::steal(PyUnicode_FromFormat("`%U` returned no structured output. Configure its "
                                                        "LMRequestProcessor to return structured output and retry.",
                                                        formatted(stage_name).get())));
        co_return structured_output;
    }
    if (isinstance(stage, a.global("Component"_g))) {
        // A component's `run` result is awaited and returned unchanged; its shape is checked later
        // by the normalize methods.
        Local running = call_spread(stage.attr("run"_id), kwargs);
        Local output = co_await std::move(running);
        co_return output;
    }
    Local pipeline_class = a.global("Pipeline"_g);
    // A Pipeline is run only where it is allowed; where it is not, the next branch excludes it as
    // well, so it reaches the type error.
    if (allow_pipeline.truthy() && isinstance(stage, pipeline_class)) {
        // The argument dict is the nested pipeline's initial state, not keywords.
        Local invoking = call_method(stage, "invoke"_id, {kwargs});
        Local final_state = co_await std::move(invoking);
        co_return final_state;
    }
    if (PyCallable_Check(stage.get()) && !isinstance(stage, pipeline_class)) {
        Local result = call_spread(stage, kwargs);
        // Synchronous and asynchronous callables both work: the result is awaited only when it is
        // awaitable, and returned as it is otherwise.
        if (is_awaitable(result)) {
            Local awaited = co_await std::move(result);
            co_return awaited;
        }
        co_return result;
    }
    // This never returns: it always raises RAGTypeError.
    raise_invalid_stage(a, stage_name, allow_pipeline);
}

const FunctionSpec invoke_stage_spec{
    .name = "_invoke_stage", .signature = &invoke_stage_signature, .coroutine = invoke_stage};

// ---- output checks

const Signature normalize_selection_signature{{{"self"}, {"payload", "Any"}}, "SelectionResult"};
const Signature normalize_evaluation_signature{{{"self"}, {"payload", "Any"}}, "EvaluationResult"};
const Signature normalize_retrieved_chunks_signature{{{"self"}, {"payload", "Any"}}, "list[Chunk]"};

// `Model.model_validate(payload)`, a pydantic ValidationError replaced by a RAGValueError chained to it.
Obj validated(const Args& a, const Obj& payload, GlobalName model, std::string_view message) {
    // `model_validate` accepts an instance of the model or compatible data such as a dict, and
    // returns a model instance.
    try {
        return call_method(a.global(model), "model_validate"_id, {payload});
    } catch (Error& e) {
        // The clause's class is read while `e` is handled, as an `except` clause is evaluated.
        Handling handling(e);
        // Only pydantic's ValidationError is turned into the RAGValueError with `message`; any
        // other exception propagates unchanged.
        if (!e.caught_by(a.global("ValidationError"_g))) throw;
        raise_wrapped(a, "RAGValueError"_id, message, e);
    }
}

Obj normalize_selection(Args& a) {
    auto [self, payload] = a.params<2>();
    return validated(
        a, payload, "SelectionResult"_g,
        "The `selector` returned unsupported data. Make it return SelectionResult-compatible data and retry.");
}

const FunctionSpec normalize_selection_spec{
    .name = "_normalize_selection", .signature = &normalize_selection_signature, .body = normalize_selection};

Obj normalize_evaluation(Args& a) {
    auto [self, payload] = a.params<2>();
    return validated(
        a, payload, "EvaluationResult"_g,
        "The `evaluator` returned unsupported data. Make it return EvaluationResult-compatible data and retry.");
}

const FunctionSpec normalize_evaluation_spec{
    .name = "_normalize_evaluation", .signature = &normalize_evaluation_signature, .body = normalize_evaluation};

// The payload must be an actual list, so a tuple of chunks is refused, and each item must be a
// `Chunk` instance, subclasses included; an empty list passes and gives an empty list.
Obj normalize_retrieved_chunks(Args& a) {
    auto [self, payload] = a.params<2>();
    auto refuse = [&] {
        raise_coded(a, "RAGValueError"_id,
                    "The `retriever` returned unsupported data. Make it return list[Chunk]-compatible data and retry.");
    };
    if (!PyList_Check(payload.get())) refuse();
    Obj chunk = a.global("Chunk"_g);
    Obj normalized_chunks = new_list();
    for_each(payload.get(), [&](PyObject* item) {
        if (!check(PyObject_IsInstance(item, chunk.get()))) refuse();
        // The result is a new list of the same chunk objects, so later changes to it do not reach
        // the retriever's list.
        check(PyList_Append(normalized_chunks.get(), item));
    });
    return normalized_chunks;
}

const FunctionSpec normalize_retrieved_chunks_spec{.name = "_normalize_retrieved_chunks",
                                                   .signature = &normalize_retrieved_chunks_signature,
                                                   .body = normalize_retrieved_chunks};

// ---- retry arithmetic and terminal policy

const Signature prepare_retry_signature{{{"self"}, {"data", "dict[str, Any]"}}, "tuple[int, int]"};

// With sufficient evidence, round index and `top_k` come back unchanged; otherwise, with `top_k`
// 10, `initial_top_k` 10 and `max_top_k` 25, round 0 gives (1, 20) and round 1 gives (2, 25),
// since 30 is capped.
Obj prepare_retry(Args& a) {
    auto [self, data] = a.params<2>();
    if (is_sufficient(self, read(a, data, "_STATE_EVALUATION"_g)))
        return tuple({read(a, data, "_STATE_ROUND_IDX"_g), read(a, data, "_STATE_TOP_K"_g)});
    // The growth step is always the initial top_k; the cap is read from the block, not the state.
    Obj top_k = read(a, data, "_STATE_TOP_K"_g);
    Obj initial_top_k = read(a, data, "_STATE_INITIAL_TOP_K"_g);
    // The host's `+`, so the sum is not checked against any limit other than the cap below.
    Obj next_top_k = Obj::steal(PyNumber_Add(top_k.get(), initial_top_k.get()));
    Obj max_top_k = self.attr("max_top_k"_id);
    // min(next_top_k, max_top_k): the second wins only when it is strictly less.
    if (!max_top_k.is_none() && less(max_top_k, next_top_k)) next_top_k = max_top_k;
    Obj round_idx = read(a, data, "_STATE_ROUND_IDX"_g);
    // The round index advances only on an insufficient verdict, which is what eventually makes
    // `_should_continue_loop` stop.
    return tuple({Obj::steal(PyNumber_Add(round_idx.get(), integer(1).get())), next_top_k});
}

const FunctionSpec prepare_retry_spec{
    .name = "_prepare_retry", .signature = &prepare_retry_signature, .body = prepare_retry};

const Signature finalize_selected_chunks_signature{
    {{"self"}, {"evaluation", "EvaluationResult | dict[str, Any]"}, {"selected_chunks", "list[Chunk]"}}, "list[Chunk]"};

// A sufficient evaluation keeps the selection as it is; an insufficient one returns a new empty
// list under EMPTY and the last round's selection under BEST_EFFORT; the evaluation is normalized
// again here, so unusable data raises.
Obj finalize_selected_chunks(Args& a) {
    auto [self, evaluation, selected_chunks] = a.params<3>();
    if (!is_sufficient(self, evaluation)) {
        Obj policy = self.attr("on_insufficient"_id);
        Obj empty = a.global("OnInsufficientPolicy"_g).attr("EMPTY"_id);
        // Equality, not identity: since the policy is a StrEnum, a plain 'empty' string assigned
        // to `on_insufficient` after construction also matches.
        if (Obj::steal(PyObject_RichCompare(policy.get(), empty.get(), Py_EQ)).truthy()) return new_list();
    }
    return selected_chunks;
}

const FunctionSpec finalize_selected_chunks_spec{.name = "_finalize_selected_chunks",
                                                 .signature = &finalize_selected_chunks_signature,
                                                 .body = finalize_selected_chunks};

// ---- _validate_stage_type

const Signature validate_stage_type_signature{
    {{"self"}, {"stage_name", "str"}, {"stage", "Any"}, {"allow_pipeline", "bool", {}, Kind::keyword_only}}, "None"};

// Accepts a `Component` or `LMRequestProcessor`, a Pipeline only where allowed, and any callable
// object; anything else raises RAGTypeError.
Obj validate_stage_type(Args& a) {
    auto [self, stage_name, stage, allow_pipeline] = a.params<4>();
    if (isinstance(stage, tuple({a.global("Component"_g), a.global("LMRequestProcessor"_g)}))) return none();
    if (allow_pipeline.truthy() && isinstance(stage, a.global("Pipeline"_g))) return none();
    if (PyCallable_Check(stage.get())) return none();
    raise_invalid_stage(a, stage_name, allow_pipeline);
}

const FunctionSpec validate_stage_type_spec{
    .name = "_validate_stage_type", .signature = &validate_stage_type_signature, .body = validate_stage_type};

}  // namespace

// Imports run first, so every global the methods look up by name, including the state models of
// `_types`, is bound before the class is built.
void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    import_module(module, "inspect");
    from_import(module, "collections.abc", {"Callable"});
    from_import(module, "enum", {"StrEnum"});
    from_import(module, "typing", {"Any"});
    from_import(module, "orvo_core.exceptions", {"DebugInfo"});
    from_import(module, "orvo_core.schema", {"Chunk", "Component"});
    from_import(module, "orvo_inference.request_processor", {"LMRequestProcessor"});
    from_import(module, "orvo_pipeline.pipeline", {"Pipeline"});
    from_import(module, "orvo_pipeline.steps", {"transform", "while_do"});
    from_import(module, "orvo_retrieval.retriever.retriever", {"BaseRetriever"});
    from_import(module, "pydantic", {"ValidationError"});
    from_import(module, "orvo_rag.blocks.retrieval._types",
                {"AgenticRetrievalState", "EvaluationResult", "SelectionResult"});
    from_import(module, "orvo_rag.error_handler", {"PassThroughBaseErrorHandler"});
    from_import(module, "orvo_rag.exceptions", {"RAGTypeError", "RAGValueError"});

    // The stage aliases are runtime unions built with `|`: `SelectorStage` has no Pipeline member,
    // while `EvaluatorStage` has one.
    Obj component = module.attr("Component"), processor = module.attr("LMRequestProcessor");
    set_global(module, "SelectorStage", union_of({component, processor, callable_of_anything(module)}));
    set_global(module, "EvaluatorStage",
               union_of({component, processor, module.attr("Pipeline"), callable_of_anything(module)}));

    // A StrEnum, so each member is also the str it holds, 'best_effort' or 'empty'.
    Obj policy = make_class(module, {.name = "OnInsufficientPolicy",
                                     .doc = policy_doc,
                                     .bases = {module.attr("StrEnum")},
                                     .body = {{"BEST_EFFORT", text("best_effort")}, {"EMPTY", text("empty")}}});
    set_global(module, "OnInsufficientPolicy", policy);

    // Records the type of the one annotated module global, as an annotated assignment would.
    module.set_attr("__annotations__", dict({{"_NORMALIZED_STATE_OUTPUTS", text("list[str]")}}));
    Obj outputs = new_list();
    // This order must match the tuple of `_serialize_initial_state`, since the normalize step maps
    // that tuple onto these keys by position.
    for (const char* key : {"initial_top_k", "top_k", "round_idx", "max_rounds", "selected_chunk_limit",
                            "candidate_chunks", "selected_chunks", "evaluation"})
        list_append(outputs, Obj::borrow(intern(key)));
    set_global(module, "_NORMALIZED_STATE_OUTPUTS", outputs);
    // Each constant is bound to the state key of the same name in lower case, without its prefix;
    // steps and helpers name keys only through these constants.
    for (auto [constant, key] : {std::pair{"_STATE_QUERY", "query"},
                                 {"_STATE_TOP_K", "top_k"},
                                 {"_STATE_INITIAL_TOP_K", "initial_top_k"},
                                 {"_STATE_ROUND_IDX", "round_idx"},
                                 {"_STATE_MAX_ROUNDS", "max_rounds"},
                                 {"_STATE_SELECTED_CHUNK_LIMIT", "selected_chunk_limit"},
                                 {"_STATE_CANDIDATE_CHUNKS", "candidate_chunks"},
                                 {"_STATE_SELECTED_CHUNKS", "selected_chunks"},
                                 {"_STATE_EVALUATION", "evaluation"}})
        set_global(module, constant, Obj::borrow(intern(key)));  // interned, as the literals they stand for

    const Methods methods(module);
    // `__init__` gets the BEST_EFFORT member as the default of `on_insufficient`;
    // `_serialize_initial_state` and `_validate_numeric_limits` are static, so calls through
    // `self` pass no instance to them.
    set_global(module, "AgenticRetrievalPipeline",
               make_class(module, {.name = "AgenticRetrievalPipeline",
                                   .doc = block_doc,
                                   .body = {methods.method(init_spec, {policy.attr("BEST_EFFORT")}),
                                            methods.method(build_spec),
                                            methods.method(build_normalize_state_step_spec),
                                            methods.method(build_retrieve_step_spec),
                                            methods.method(build_select_step_spec),
                                            methods.method(build_evaluate_step_spec),
                                            methods.method(build_prepare_retry_step_spec),
                                            methods.method(build_finalize_step_spec),
                                            methods.method(should_continue_loop_spec),
                                            methods.method(normalize_initial_state_spec),
                                            methods.static_method(serialize_initial_state_spec),
                                            methods.static_method(validate_numeric_limits_spec),
                                            methods.method(run_retriever_spec),
                                            methods.method(run_selector_spec),
                                            methods.method(run_evaluator_spec),
                                            methods.method(invoke_stage_spec),
                                            methods.method(normalize_selection_spec),
                                            methods.method(normalize_evaluation_spec),
                                            methods.method(normalize_retrieved_chunks_spec),
                                            methods.method(prepare_retry_spec),
                                            methods.method(finalize_selected_chunks_spec),
                                            methods.method(validate_stage_type_spec)}}));
}

}  // namespace orvo_rag::blocks::retrieval::agentic_retrieval_pipeline
