// Body of `orvo_rag.strategies.routed_strategy`: a composite strategy that answers with one of its branches.
#include "orvo_rag/errors.h"
#include "orvo_rag/modules.h"
#include "orvo_rag/preset_steps.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"
#include "runtime/iteration.h"

namespace orvo_rag::strategies::routed_strategy {

using namespace rt;
using presets::Keys;

namespace {

constexpr const char* module_doc =
    R"(Routed strategy: route each question to one of several branch strategies or pipelines.

References:
    NONE
)";

constexpr const char* route_mode_doc = R"(How a RoutedStrategy chooses its branch.

Attributes:
    CLASSIFIER: Every branch has a classifier; the first classifier that accepts the question picks its
        branch.
    ROUTER: Branches have no classifiers; the router's `route` names the branch.
)";

constexpr const char* branch_spec_doc = R"(One registered branch of a RoutedStrategy.

Attributes:
    name (str): The branch's unique name and the key of its switch branch.
    classifier (Callable[[str], bool | Awaitable[bool]] | None): The predicate of classifier mode, called
        with the question; None in router mode.
    branch (Strategy | Pipeline): The strategy or pipeline that answers the question.
)";

constexpr const char* routed_strategy_doc = R"(Composite strategy that routes queries to one of multiple branches.

In classifier mode the classifiers are evaluated in registration order and the first matching branch
is selected. In router mode the choice of the branch name is delegated to a single `BaseRouter`. The
selected name is written into state under "routed_branch" and dispatched by a `switch` step; a
question that no branch matches fails with RAGRuntimeError.

Configure it with `set_router` and `add_branch` (at least two branches), then run it like any strategy.

Raises:
    RAGValueError: When the configuration is refused, at once or when the pipeline is built.
    RAGRuntimeError: When a question matches no branch.
)";

// Mode test: `strategy._mode == RouteMode.<member>`.
bool mode_is(const Args& a, const Obj& self, PyObject* member) {
    // Compares with `==`. While `_mode` is still None (as right after `__init__`), both tests are
    // False, which add_branch treats as "not router mode".
    Obj mode = self.attr("_mode"_id);
    Obj expected = a.global("RouteMode"_g).attr(member);
    return Obj::steal(PyObject_RichCompare(mode.get(), expected.get(), Py_EQ)).truthy();
}

// Resets `_pipeline` to None after each accepted configuration change, so a pipeline built from
// the earlier configuration is not kept.
void drop_pipeline(const Obj& self) { self.set_attr("_pipeline"_id, Py_None); }

const Signature init_signature{{{"self"}}, "None"};

Obj init(Args& a) {
    auto [self] = a.params<1>();
    presets::init_base(a);
    // `_branches` keeps registration order, which sets classifier priority. The `_branch_names`
    // set serves the duplicate test and the check on a router's answer. `_mode` stays None until
    // the first set_router or add_branch.
    self.set_attr("_branches"_id, new_list().get());
    self.set_attr("_branch_names"_id, Obj::steal(PySet_New(nullptr)).get());
    self.set_attr("_router"_id, Py_None);
    self.set_attr("_mode"_id, Py_None);
    return none();
}

const FunctionSpec init_spec{.name = "__init__",
                             .signature = &init_signature,
                             .doc = "Create a strategy with no branches, no router and no mode chosen yet.",
                             .body = init};

constexpr const char* set_router_doc = R"(Switch to router mode and use `router` to name each question's branch.

Args:
    router (BaseRouter): Its `route(question)` names the branch.

Returns:
    RoutedStrategy: The strategy itself.

Raises:
    RAGValueError: If classifier branches are already registered.
)";

const Signature set_router_signature{{{"self"}, {"router", "BaseRouter"}}, "'RoutedStrategy'"};

Obj set_router(Args& a) {
    auto [self, router] = a.params<2>();
    // Only classifier mode blocks the switch. On a fresh strategy, or one already in router mode,
    // the call just stores or replaces the router.
    if (mode_is(a, self, "CLASSIFIER"_id))
        raise_coded(a, "RAGValueError"_id,
                    "Cannot enable router mode after classifier branches are registered. Use classifier mode or "
                    "create a new RoutedStrategy with a router, then retry.");
    self.set_attr("_router"_id, router.get());
    self.set_attr("_mode"_id, a.global("RouteMode"_g).attr("ROUTER"_id).get());
    drop_pipeline(self);
    return self;
}

const FunctionSpec set_router_spec{
    .name = "set_router", .signature = &set_router_signature, .doc = set_router_doc, .body = set_router};

constexpr const char* add_branch_doc = R"(Register a branch under a unique name.

Args:
    name (str): The branch's unique name.
    classifier (Callable[[str], bool | Awaitable[bool]] | None, optional): The predicate that accepts a
        question for this branch; required in classifier mode, refused in router mode. Defaults to None.
    branch (Strategy | Pipeline | None): The strategy or pipeline that answers; required.

Returns:
    RoutedStrategy: The strategy itself.

Raises:
    RAGValueError: If the name is reserved or taken, the branch is missing, or the classifier does not
        fit the mode.
)";

const Signature add_branch_signature{{{"self"},
                                      {"name", "str"},
                                      {"classifier", "Callable[[str], bool | Awaitable[bool]] | None", none_default},
                                      {"branch", "Strategy | Pipeline | None", none_default}},
                                     "'RoutedStrategy'"};

constexpr const char* missing_classifier =
    "Missing classifier. Pass a classifier for each branch or configure a router, then retry.";

// Every test comes before any change, so a refused call leaves the strategy as it was.
Obj add_branch(Args& a) {
    auto [self, branch_name, classifier, branch] = a.params<4>();
    // The reserved name is refused because the selector returns NO_MATCH_BRANCH_NAME
    // ("__no_match__") for unmatched questions. A real branch under that key would catch them
    // instead of the failing default step.
    Obj reserved = a.global("NO_MATCH_BRANCH_NAME"_g);
    if (Obj::steal(PyObject_RichCompare(branch_name.get(), reserved.get(), Py_EQ)).truthy())
        raise_formatted(a, "RAGValueError"_id,
                        "Branch name %R is reserved for unmatched routes. Use a different branch name and retry.",
                        branch_name.get());
    Obj names = self.attr("_branch_names"_id);
    // check() turns an error into an exception, so only the result 1 means the name is already
    // taken.
    if (check(PySequence_Contains(names.get(), branch_name.get())) == 1)
        raise_formatted(a, "RAGValueError"_id,
                        "Branch %R is already registered. Use a different branch name and retry.", branch_name.get());
    if (branch.is_none())
        raise_coded(a, "RAGValueError"_id, "Missing branch. Pass a Strategy or Pipeline as the branch and retry.");
    // In router mode a classifier is refused. Otherwise (CLASSIFIER, or `_mode` still None) one is
    // required and the mode becomes CLASSIFIER, so a first branch added before any set_router
    // locks out router mode.
    if (mode_is(a, self, "ROUTER"_id)) {
        if (!classifier.is_none())
            raise_coded(a, "RAGValueError"_id,
                        "A classifier was given in router mode. Remove the classifier or use classifier mode, then "
                        "retry.");
    } else {
        if (classifier.is_none()) raise_coded(a, "RAGValueError"_id, missing_classifier);
        self.set_attr("_mode"_id, a.global("RouteMode"_g).attr("CLASSIFIER"_id).get());
    }
    // The `_BranchSpec` named tuple is built by keyword. In router mode its classifier is None.
    Obj entry = call(a.global("_BranchSpec"_g), {},
                     Kwargs{"name"_kw(branch_name), "classifier"_kw(classifier), "branch"_kw(branch)});
    // The entry is appended and the name added together, only after every test has passed, so the
    // list and the set stay in step.
    call_method(self.attr("_branches"_id), "append"_id, {entry});
    call_method(names, "add"_id, {branch_name});
    drop_pipeline(self);
    return self;
}

const FunctionSpec add_branch_spec{
    .name = "add_branch", .signature = &add_branch_signature, .doc = add_branch_doc, .body = add_branch};

constexpr const char* validate_branches_doc = R"(Check that the registered branches can be composed.

Raises:
    RAGValueError: If fewer than MIN_BRANCH_COUNT branches are registered, router mode has no router, or a
        branch lacks its classifier in classifier mode.
)";

const Signature validate_branches_signature{{{"self"}}, "None"};

// Checks run in this order: at least MIN_BRANCH_COUNT entries, then in router mode a router,
// otherwise a classifier on every entry. For example, a single branch fails the count test before
// the mode is looked at.
Obj validate_branches(Args& a) {
    auto [self] = a.params<1>();
    Obj branches = self.attr("_branches"_id);
    Obj minimum = a.global("MIN_BRANCH_COUNT"_g);
    // PyObject_Length returns -1 with an error set on failure, and throw_error turns that into an
    // exception.
    const Py_ssize_t registered = PyObject_Length(branches.get());
    if (registered < 0) throw_error();
    // Boxed so the count can be compared with the MIN_BRANCH_COUNT global, which is a Python
    // object.
    Obj count = Obj::steal(PyLong_FromSsize_t(registered));
    if (check(PyObject_RichCompareBool(count.get(), minimum.get(), Py_LT)) == 1) {
        Obj shown = Obj::steal(PyObject_Format(minimum.get(), nullptr));
        raise_formatted(a, "RAGValueError"_id, "Too few branches. Register at least %U branches and retry.",
                        shown.get());
    }
    if (mode_is(a, self, "ROUTER"_id)) {
        if (self.attr("_router"_id).is_none())
            raise_coded(a, "RAGValueError"_id, "Missing router. Pass a router to RoutedStrategy and retry.");
        return none();
    }
    // Reached in classifier mode or with `_mode` None. With `_mode` None there are no entries,
    // since add_branch always sets a mode, so the count test has already failed.
    for_each(branches.get(), [&](PyObject* entry) {
        if (Obj::borrow(entry).attr("classifier"_id).is_none()) raise_coded(a, "RAGValueError"_id, missing_classifier);
    });
    return none();
}

const FunctionSpec validate_branches_spec{.name = "_validate_branches",
                                          .signature = &validate_branches_signature,
                                          .doc = validate_branches_doc,
                                          .body = validate_branches};

constexpr const char* to_branch_pipeline_doc =
    R"(The pipeline to nest for a branch: a strategy's built pipeline, or the branch itself.

Args:
    branch (Strategy | Pipeline): The registered branch.

Returns:
    Pipeline: The pipeline that the branch's subgraph step runs.
)";

const Signature to_branch_pipeline_signature{{{"branch", "Strategy | Pipeline"}}, "Pipeline"};

Obj to_branch_pipeline(Args& a) {
    auto [branch] = a.params<1>();
    // A Strategy branch is built into its pipeline at this point; any other object, such as a
    // Pipeline, is nested as given.
    if (isinstance(branch, a.global("Strategy"_g))) return call_method(branch, "build"_id);
    return branch;
}

const FunctionSpec to_branch_pipeline_spec{.name = "_to_branch_pipeline",
                                           .signature = &to_branch_pipeline_signature,
                                           .doc = to_branch_pipeline_doc,
                                           .body = to_branch_pipeline};

constexpr const char* select_branch_doc =
    R"(Operation of the "resolve_routed_branch" step: name the branch for a question.

Args:
    data (dict[str, Any]): The step input, holding the question under "query".

Returns:
    str: The selected branch name, or NO_MATCH_BRANCH_NAME when nothing matches.
)";

const Signature select_branch_signature{{{"self"}, {"data", "dict[str, Any]"}}, "str"};

Coro select_branch_name(Args a) {
    auto [self, data] = a.params<2>();
    // The question is read from the QUERY key of the step input, which `_build_composite_pipeline`
    // fills from the user query.
    Local question = presets::data_item(data, Keys(a)("QUERY"_id));
    if (mode_is(a, self, "ROUTER"_id)) {
        Local router = self.attr("_router"_id);
        // A missing router gives the no-match name, so the switch's default step raises
        // RAGRuntimeError.
        if (router.is_none()) co_return a.global("NO_MATCH_BRANCH_NAME"_g);
        // The value returned by `route` is always awaited, unlike the classifier results below,
        // which are awaited only when awaitable.
        Local routing = call_method(router, "route"_id, {question});
        Local answer = co_await std::move(routing);
        // An answer that is not a registered name maps to the no-match name. For example,
        // "billing" with only "faq" and "sales" registered ends in the default step.
        if (check(PySequence_Contains(self.attr("_branch_names"_id).get(), answer.get())) == 1) co_return answer;
        co_return a.global("NO_MATCH_BRANCH_NAME"_g);
    }
    // One classifier at a time, in registration order: a later one runs only once the earlier said no.
    Local iterator = Obj::steal(PyObject_GetIter(self.attr("_branches"_id).get()));
    while (true) {
        // NULL here means either the end of the list or an error. The PyErr_Occurred test after
        // the loop tells the two apart.
        Local entry = Obj::steal_or_null(PyIter_Next(iterator.get()));
        if (!entry) break;
        Local classifier = entry.attr("classifier"_id);
        // An entry without a classifier is skipped rather than refused.
        if (classifier.is_none()) continue;
        Local decision = call(classifier, {question});
        // Classifiers may be plain or async: an awaitable result is awaited before its truth is
        // tested. For example, an async classifier that returns True selects its branch.
        if (is_awaitable(decision)) {
            Local awaited = co_await std::move(decision);
            decision = std::move(awaited);
        }
        // The first truthy decision returns its entry's name, so the classifiers after it are
        // never called.
        if (decision.truthy()) co_return entry.attr("name"_id);
    }
    if (PyErr_Occurred()) throw_error();
    co_return a.global("NO_MATCH_BRANCH_NAME"_g);
}

const FunctionSpec select_branch_spec{.name = "_select_branch_name",
                                      .signature = &select_branch_signature,
                                      .doc = select_branch_doc,
                                      .coroutine = select_branch_name};

constexpr const char* raise_no_match_doc =
    R"(Operation of the switch's default step: refuse a question that no branch matches.

Args:
    data (dict[str, Any]): The step input, holding "routed_branch" and "user_query".

Raises:
    RAGRuntimeError: Always, naming the question and the resolved route.
)";

const Signature raise_no_match_signature{{{"data", "dict[str, Any]"}}, "None"};

Obj raise_no_matching_branch(Args& a) {
    auto [data] = a.params<1>();
    Keys keys(a);
    // Both values are read with `data_get` and shown with `%R`, so the question and the route
    // appear in their repr form in the message.
    Obj route = presets::data_get(data, keys("ROUTED_BRANCH"_id));
    Obj question = presets::data_get(data, keys("USER_QUERY"_id));
    raise_formatted(a, "RAGRuntimeError"_id,
                    "No matching route for query %R (resolved route: %R). Add a branch for this route or a fallback "
                    "branch, then retry.",
                    question.get(), route.get());
}

const FunctionSpec raise_no_match_spec{.name = "_raise_no_matching_branch",
                                       .signature = &raise_no_match_signature,
                                       .doc = raise_no_match_doc,
                                       .body = raise_no_matching_branch};

// The switch condition, the resolved branch name as text. Every build gets a condition of its own: this function
// (the closure of the pipeline builder) bound to the strategy, which costs a bound method, not a new function.
const Signature condition_signature{{{"self"}, {"state"}}};

// Returns `str()` of the value under ROUTED_BRANCH. That text is the key the switch looks up among
// the branch names.
Obj route_condition(Args& a) {
    auto [self, state] = a.params<2>();
    Keys keys(a);
    return Obj::steal(PyObject_Str(presets::data_item(state, keys("ROUTED_BRANCH"_id)).get()));
}

const FunctionSpec condition_spec{.name = "route_condition",
                                  .qualname = "RoutedStrategy._build_composite_pipeline.<locals>.route_condition",
                                  .signature = &condition_signature,
                                  .body = route_condition};

constexpr const char* build_composite_doc = R"(Compose the branch selection and the switch over the branches.

Returns:
    Pipeline: "resolve_routed_branch", then the switch "route_by_routed_branch" with one subgraph step
        per branch and the default "raise_no_matching_route", over StrategyState.
)";

const Signature build_composite_signature{{{"self"}}, "Pipeline"};

Obj build_composite_pipeline(Args& a) {
    auto [self] = a.params<1>();
    Keys keys(a);
    Obj routed_branch = keys("ROUTED_BRANCH"_id), user_query = keys("USER_QUERY"_id);

    Obj resolve_inputs = new_dict();
    // The resolve step feeds the user query into the selector's QUERY input and writes the
    // selected name under ROUTED_BRANCH.
    dict_set(resolve_inputs, keys("QUERY"_id).get(), user_query);
    // `self.attr` gives the bound `_select_branch_name`, so the step calls it with the data only.
    Obj resolve = presets::transform_step(a, self.attr("_select_branch_name"_id), resolve_inputs, routed_branch,
                                          name("resolve_routed_branch"_id));

    Obj subgraph = a.global("subgraph"_g);
    Obj branches = new_dict();
    Obj prefix = name("route_"_id);
    Obj entries = self.attr("_branches"_id);
    // One subgraph step per entry, keyed by the entry's name; for example, branch "faq" becomes
    // step "route_faq". Strategy branches are built here on every composite build.
    for_each(entries.get(), [&](PyObject* item) {
        Obj entry = Obj::borrow(item);
        Obj branch_name = entry.attr("name"_id);
        Obj nested = call_method(self, "_to_branch_pipeline"_id, {entry.attr("branch"_id)});
        Obj step_name =
            Obj::steal(PyUnicode_Concat(prefix.get(), Obj::steal(PyObject_Format(branch_name.get(), nullptr)).get()));
        Obj nesting = call(subgraph, {}, Kwargs{"subgraph"_kw(nested), "name"_kw(step_name)});
        // add_branch refuses duplicate names, so no key here is written twice.
        check(PyObject_SetItem(branches.get(), branch_name.get(), nesting.get()));
    });

    Obj fallback_inputs = new_dict();
    // The fallback receives ROUTED_BRANCH and USER_QUERY under their own names, which are the keys
    // `_raise_no_matching_branch` reads.
    dict_set(fallback_inputs, routed_branch.get(), routed_branch);
    dict_set(fallback_inputs, user_query.get(), user_query);
    // This step is named to write RESPONSE, but its operation always raises. Unlike the resolve
    // step, it is given a new PassThroughBaseErrorHandler instance as an extra argument.
    Obj fallback =
        presets::transform_step(a, self.attr("_raise_no_matching_branch"_id), fallback_inputs, keys("RESPONSE"_id),
                                name("raise_no_matching_route"_id), call(a.global("PassThroughBaseErrorHandler"_g)));

    // `a.closure()` is the route_condition function attached to this method in body; bound to
    // self, it becomes the switch condition. Names with no entry in `branches`, including the
    // no-match name, go to the fallback.
    Obj route = presets::switch_step(a, presets::bound(a.closure(), self), branches, fallback,
                                     name("route_by_routed_branch"_id));
    // Resolve must come before the switch, because the condition reads the ROUTED_BRANCH value
    // that resolve writes.
    Obj pipeline = presets::compose(resolve, route);
    pipeline.set_attr("state_type"_id, a.global("StrategyState"_g).get());
    return pipeline;
}

const FunctionSpec build_composite_spec{.name = "_build_composite_pipeline",
                                        .signature = &build_composite_signature,
                                        .doc = build_composite_doc,
                                        .body = build_composite_pipeline};

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    import_module(module, "inspect");
    from_import(module, "collections.abc", {"Awaitable", "Callable"});
    from_import(module, "enum", {"StrEnum"});
    from_import(module, "typing", {"Any", "NamedTuple", "cast"});
    from_import(module, "orvo_pipeline.pipeline.pipeline", {"Pipeline"});
    from_import(module, "orvo_pipeline.router.router", {"BaseRouter"});
    from_import(module, "orvo_pipeline.steps", {"subgraph", "switch", "transform"});
    from_import(module, "orvo_rag.constants", {"StateKeys"});
    from_import(module, "orvo_rag.core", {"CompositeStrategy", "Strategy"});
    from_import(module, "orvo_rag.core.state", {"StrategyState"});
    from_import(module, "orvo_rag.error_handler", {"PassThroughBaseErrorHandler"});
    from_import(module, "orvo_rag.exceptions", {"RAGRuntimeError", "RAGValueError"});

    // Both are module globals that the methods look up at call time through `a.global`.
    set_global(module, "NO_MATCH_BRANCH_NAME", text("__no_match__"));
    set_global(module, "MIN_BRANCH_COUNT", integer(2));

    // StrEnum members are str values, so `RouteMode.ROUTER == "router"` holds and mode_is compares
    // by text.
    set_global(module, "RouteMode",
               make_class(module, {.name = "RouteMode",
                                   .doc = route_mode_doc,
                                   .bases = {module.attr("StrEnum")},
                                   .body = {{"CLASSIFIER", text("classifier")}, {"ROUTER", text("router")}}}));

    // `class _BranchSpec(NamedTuple)`: the class statement swaps NamedTuple for its real base through
    // `__mro_entries__` and records the written base in `__orig_bases__`.
    Obj written_bases = tuple({module.attr("NamedTuple")});
    // types.resolve_bases applies NamedTuple's `__mro_entries__`, replacing it with the real base.
    // The resulting tuple is copied into the base list that make_class takes.
    Obj resolved_bases = call(import("types").attr("resolve_bases"_id), {written_bases});
    std::vector<Obj> branch_spec_bases;
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(resolved_bases.get()); ++i)
        branch_spec_bases.push_back(Obj::borrow(PyTuple_GET_ITEM(resolved_bases.get(), i)));
    // The three annotated fields, in order, are the names that add_branch passes by keyword and
    // that the methods read with `.name`, `.classifier` and `.branch`.
    set_global(
        module, "_BranchSpec",
        make_class(module, {.name = "_BranchSpec",
                            .doc = branch_spec_doc,
                            .bases = branch_spec_bases,
                            .body = {{"__annotations__",
                                      dict({{"name", text("str")},
                                            {"classifier", text("Callable[[str], bool | Awaitable[bool]] | None")},
                                            {"branch", text("Strategy | Pipeline")}})},
                                     {"__orig_bases__", written_bases}}}));

    const Methods methods(module);
    // `_to_branch_pipeline` and `_raise_no_matching_branch` are static and take no self, and
    // `_select_branch_name` is a coroutine method. The route_condition function is attached to
    // `_build_composite_pipeline` as its closure.
    set_global(module, "RoutedStrategy",
               make_class(module,
                          {.name = "RoutedStrategy",
                           .doc = routed_strategy_doc,
                           .bases = {module.attr("CompositeStrategy")},
                           .body = {methods.method(init_spec), methods.method(set_router_spec),
                                    methods.method(add_branch_spec), methods.method(validate_branches_spec),
                                    methods.static_method(to_branch_pipeline_spec), methods.method(select_branch_spec),
                                    methods.static_method(raise_no_match_spec),
                                    methods.method(build_composite_spec, {}, make_function(module, condition_spec))}}));
}

}  // namespace orvo_rag::strategies::routed_strategy
