// Body of `orvo_rag.blocks.routing.multi_query_routing_pipeline`: decompose a query, normalise, route each part.
#include "orvo_rag/errors.h"
#include "orvo_rag/modules.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"

namespace orvo_rag::blocks::routing::multi_query_routing_pipeline {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Multi-query routing pipeline: decompose a query and route every sub-query.

References:
    NONE
)";

constexpr const char* pipeline_doc = R"(Reusable block that turns one user query into a routing plan.

The built pipeline follows the pattern Decompose, Normalize Decomposition, Route: the decomposer splits
the query into sub-queries, the block validates and normalizes them, and the router assigns a route
name to every sub-query.

When the decomposition yields no sub-queries, the "passthrough" policy replaces it by the user query
itself as the single sub-query, and the "error" policy raises a RAGRuntimeError (a RuntimeError
subclass). Sub-queries are capped at `max_sub_queries` before routing.

Attributes:
    decomposer (BaseQueryTransformer): The stage that decomposes the query into sub-queries.
    router (BaseRouter): The stage that routes each sub-query to a named branch.
    max_sub_queries (int): The most sub-queries that are routed.
    on_empty_decomposition (OnEmptyDecompositionPolicy): What happens when the decomposition yields no
        sub-queries, "passthrough" or "error".
)";

constexpr const char* init_doc = R"(Initialize the block with its two stages and its limits.

Args:
    decomposer (BaseQueryTransformer): The stage that decomposes the query into sub-queries.
    router (BaseRouter): The stage that routes each sub-query to a named branch.
    max_sub_queries (int, optional): The most sub-queries that are routed. Defaults to 4.
    on_empty_decomposition (OnEmptyDecompositionPolicy, optional): What happens when the decomposition
        yields no sub-queries. Defaults to "passthrough".

Raises:
    RAGValueError: If `max_sub_queries` is less than 1 or `on_empty_decomposition` is neither
        "passthrough" nor "error".
    RAGTypeError: If the decomposer is not a BaseQueryTransformer or the router is not a BaseRouter.
)";

constexpr const char* build_doc = R"(Build a new routing pipeline.

Returns:
    Pipeline: The three steps decompose, normalize decomposition and route, with
        MultiQueryRoutingState as the state type.
)";

constexpr const char* route_doc = R"(Route one sub-query.

Args:
    data (dict[str, Any]): A state fragment that contains a single sub-query string under
        "sub_queries".

Returns:
    SubQueryRoute: The sub-query with the route name that the router assigned to it.
)";

constexpr const char* normalize_decomposition_doc = R"(Validate the decomposition, apply the empty policy and the cap.

Args:
    data (dict[str, Any]): The state values under "query" and "sub_queries".

Returns:
    list[str]: Between one and `max_sub_queries` sub-query strings.

Raises:
    RAGValueError: If the decomposer returned unsupported output or non-string sub-queries.
    RAGRuntimeError: If the decomposition is empty and the policy is "error".
)";

constexpr const char* normalize_sub_queries_doc = R"(Turn the decomposer's output into a list of strings.

Args:
    value (Any): The decomposer's output.

Returns:
    list[str]: The sub-queries, in their order, unchanged.

Raises:
    RAGValueError: If the output is a string, a mapping or not iterable, or holds a non-string.
)";

// Shared by the three refusals in `normalize_sub_queries`: a string, a mapping and a non-iterable.
constexpr const char* unsupported_output_message =
    "The decomposer returned unsupported output. Make it return an iterable of strings and retry.";

// --- __init__ ---------------------------------------------------------------------------------------------

const Signature init_signature{{{"self"},
                                {"decomposer", "BaseQueryTransformer"},
                                {"router", "BaseRouter"},
                                {"max_sub_queries", "int", 4},
                                {"on_empty_decomposition", "OnEmptyDecompositionPolicy", object_default}},
                               "None"};

// All checks run before any attribute is set, in the order limit, policy, decomposer type, router
// type, so a failed construction leaves `self` without these attributes. For example,
// `max_sub_queries=0` gives 0 < 1, which raises before the policy is looked at.
Obj init(Args& a) {
    auto [self, decomposer, router, max_sub_queries, on_empty_decomposition] = a.params<5>();
    // An ordinary comparison, no type check: whatever compares below 1 is refused.
    if (check(PyObject_RichCompareBool(max_sub_queries.get(), integer(1).get(), Py_LT)))
        raise_coded(a, "RAGValueError"_id, "Invalid `max_sub_queries`. Set it to 1 or more and retry.");
    // Membership in a tuple compares with `==`, so a value equal to "passthrough" or "error" is
    // accepted. The constants are read from the module globals on every call.
    Obj policies = tuple({a.global("PASSTHROUGH"_g), a.global("ERROR"_g)});
    if (!check(PySequence_Contains(policies.get(), on_empty_decomposition.get())))
        raise_coded(a, "RAGValueError"_id, "Invalid `on_empty_decomposition`. Use 'passthrough' or 'error' and retry.");
    if (!isinstance(decomposer, a.global("BaseQueryTransformer"_g)))
        raise_coded(a, "RAGTypeError"_id, "Invalid `decomposer` type. Pass a BaseQueryTransformer and retry.");
    if (!isinstance(router, a.global("BaseRouter"_g)))
        raise_coded(a, "RAGTypeError"_id, "Invalid `router` type. Pass a BaseRouter and retry.");
    // The four values are stored as given, with no copying or conversion.
    self.set_attr("decomposer"_id, decomposer.get());
    self.set_attr("router"_id, router.get());
    self.set_attr("max_sub_queries"_id, max_sub_queries.get());
    self.set_attr("on_empty_decomposition"_id, on_empty_decomposition.get());
    return none();
}

const FunctionSpec init_spec{.name = "__init__", .signature = &init_signature, .doc = init_doc, .body = init};

// --- build ------------------------------------------------------------------------------------------------

const Signature self_only{{{"self"}}, "Pipeline"};
// The reduce function's parameter has no annotation and it declares no return type.
const Signature reduce_signature{{{"results"}}};

// The route step's reduce function: the map results become the routing plan as they are.
Obj pass_results(Args& a) {
    auto [results] = a.params<1>();
    return results;
}

// The qualname presents the reduce function as a lambda nested in `build`.
const FunctionSpec reduce_spec{.name = "<lambda>",
                               .qualname = "MultiQueryRoutingPipeline.build.<locals>.<lambda>",
                               .signature = &reduce_signature,
                               .body = pass_results};

// Every call makes new steps, a new error handler and a new reduce function. The closure is the module,
// so the reduce function belongs to it like a nested `def` would.
Obj build(Args& a) {
    // Reads the three state keys from `StateKeys` at each build.
    auto [self] = a.params<1>();
    Obj keys = a.global("StateKeys"_g);
    Obj query = keys.attr("QUERY"_id);
    Obj sub_queries = keys.attr("SUB_QUERIES"_id);
    Obj routing_plan = keys.attr("ROUTING_PLAN"_id);

    Obj query_map = new_dict();
    // QUERY is paired with itself, so the decomposer is wired to the user's query. Its output is
    // written over SUB_QUERIES.
    dict_set(query_map, query.get(), query);
    Obj decompose = call(a.global("step"_g), {self.attr("decomposer"_id)},
                         Kwargs{"input_map"_kw(query_map), "output_state"_kw(sub_queries),
                                "name"_kw(text("multi_query_routing_decompose"))});

    // The bound `_normalize_decomposition` reads QUERY and SUB_QUERIES and writes SUB_QUERIES
    // back, so the raw decomposer output is replaced by the checked, capped list. Each build makes
    // its own `PassThroughBaseErrorHandler`.
    Obj normalize = call(
        a.global("transform"_g), {},
        Kwargs{"operation"_kw(self.attr("_normalize_decomposition"_id)), "input_states"_kw(list({query, sub_queries})),
               "output_state"_kw(sub_queries), "name"_kw(text("multi_query_routing_normalize_decomposition")),
               "error_handler"_kw(call(a.global("PassThroughBaseErrorHandler"_g)))});

    Obj sub_queries_map = new_dict();
    // The map function reads the value under SUB_QUERIES as a single sub-query, as `route_doc`
    // describes.
    dict_set(sub_queries_map, sub_queries.get(), sub_queries);
    Obj route_all =
        call(a.global("map_reduce"_g), {},
             Kwargs{"output_state"_kw(routing_plan), "map_func"_kw(self.attr("_run_router_for_sub_query"_id)),
                    "reduce_func"_kw(make_function(a.closure(), reduce_spec)), "input_map"_kw(sub_queries_map),
                    "name"_kw(text("multi_query_routing_route_all"))});

    // The order decompose, normalize, route is required, because each step reads the key the step
    // before it wrote.
    Obj head = Obj::steal(PyNumber_Or(decompose.get(), normalize.get()));
    Obj pipeline = Obj::steal(PyNumber_Or(head.get(), route_all.get()));
    pipeline.set_attr("state_type"_id, a.global("MultiQueryRoutingState"_g).get());
    return pipeline;
}

const FunctionSpec build_spec{.name = "build", .signature = &self_only, .doc = build_doc, .body = build};

// --- _run_router_for_sub_query ----------------------------------------------------------------------------

const Signature route_signature{{{"self"}, {"data", "dict[str, Any]"}}, "SubQueryRoute"};

// A coroutine: it awaits the router's `run` and pairs its result with the sub-query. For example,
// a sub-query "x" and a route "docs" give `SubQueryRoute(sub_query="x", route="docs")`.
Coro run_router_for_sub_query(Args a) {
    auto [self, data] = a.params<2>();
    Local sub_query = Obj::steal(PyObject_GetItem(data.get(), a.global("StateKeys"_g).attr("SUB_QUERIES"_id).get()));
    // The sub-query is passed by the keyword `source`. Only the awaitable is made here, and the
    // router runs when it is awaited.
    Local routing = call_method(self.attr("router"_id), "run"_id, {}, Kwargs{"source"_kw(sub_query)});
    Local route = co_await std::move(routing);
    // `SubQueryRoute` is read from the module globals after the await and built by keyword.
    co_return call(a.global("SubQueryRoute"_g), {}, Kwargs{"sub_query"_kw(sub_query), "route"_kw(route)});
}

const FunctionSpec route_spec{.name = "_run_router_for_sub_query",
                              .signature = &route_signature,
                              .doc = route_doc,
                              .coroutine = run_router_for_sub_query};

// --- _normalize_decomposition -----------------------------------------------------------------------------

const Signature normalize_decomposition_signature{{{"self"}, {"data", "dict[str, Any]"}}, "list[str]"};

// Logs through the module's `logger`, which `body` sets from `LoggerManager` under the module's
// name.
void warn(const Args& a, const Obj& message) { call_method(a.global("logger"_g), "warning"_id, {message}); }

// The order is fixed: first type checks, then the empty policy, then the cap. A passthrough query
// therefore also passes the cap, which keeps at least one item, since `max_sub_queries` is at
// least 1 after `__init__`.
Obj normalize_decomposition(Args& a) {
    auto [self, data] = a.params<2>();
    Obj keys = a.global("StateKeys"_g);
    Obj raw = Obj::steal(PyObject_GetItem(data.get(), keys.attr("SUB_QUERIES"_id).get()));
    // The static method is looked up through `self`, so an override on a subclass takes effect.
    Obj sub_queries = call_method(self, "_normalize_sub_queries"_id, {raw});

    // An empty list is falsy, so only a decomposition with no items takes this path.
    if (!sub_queries.truthy()) {
        Obj policy = self.attr("on_empty_decomposition"_id);
        // Only a policy equal to ERROR raises. Any other stored value falls through to the
        // passthrough warning and replacement.
        if (check(PyObject_RichCompareBool(policy.get(), a.global("ERROR"_g).get(), Py_EQ)))
            raise_coded(a, "RAGRuntimeError"_id,
                        "The decomposer returned no sub-queries. Rephrase the query or set "
                        "`on_empty_decomposition` to 'passthrough', then retry.");
        warn(a, text("Decomposer returned no sub-queries, using original query as sub-query."));
        // The query is wrapped whole as the only sub-query, without the string check that the
        // decomposer's items get. For example, query "q" gives `["q"]`.
        sub_queries = list({Obj::steal(PyObject_GetItem(data.get(), keys.attr("QUERY"_id).get()))});
    }

    Obj limit = self.attr("max_sub_queries"_id);
    const Py_ssize_t size = PyObject_Size(sub_queries.get());
    if (size < 0) throw_error();
    Obj count = integer(size);
    // For example, six sub-queries with a limit of 4 give 6 > 4, which logs "from 6 to
    // max_sub_queries=4". The slice below then keeps the first four in order. With three
    // sub-queries nothing is logged.
    if (check(PyObject_RichCompareBool(count.get(), limit.get(), Py_GT))) {
        // Rendered as an f-string renders them: format(value, "").
        Obj shown_count = Obj::steal(PyObject_Format(count.get(), nullptr));
        Obj shown_limit = Obj::steal(PyObject_Format(limit.get(), nullptr));
        warn(a, Obj::steal(PyUnicode_FromFormat("Truncating decomposed sub-queries from %U to max_sub_queries=%U.",
                                                shown_count.get(), shown_limit.get())));
    }
    // The cut applies on every path; a non-integer limit fails here with the host's slice error.
    Obj cut = Obj::steal(PySlice_New(nullptr, limit.get(), nullptr));
    // A list slice, so the result is a new list even when nothing is cut.
    return Obj::steal(PyObject_GetItem(sub_queries.get(), cut.get()));
}

const FunctionSpec normalize_decomposition_spec{.name = "_normalize_decomposition",
                                                .signature = &normalize_decomposition_signature,
                                                .doc = normalize_decomposition_doc,
                                                .body = normalize_decomposition};

// --- _normalize_sub_queries -------------------------------------------------------------------------------

const Signature normalize_sub_queries_signature{{{"value", "Any"}}, "list[str]"};

// A string is refused whole rather than split into characters; a mapping would yield its keys.
Obj normalize_sub_queries(Args& a) {
    // The refusal checks run before anything is iterated. `PySequence_List` then consumes the
    // iterable exactly once, so a generator is drained here. For example, `("a", "b")` gives
    // `["a", "b"]`, while `"ab"`, `{"a": 1}` and `5` are refused.
    auto [value] = a.params<1>();
    if (PyUnicode_Check(value.get()) || isinstance(value, a.global("Mapping"_g)) ||
        !isinstance(value, a.global("Iterable"_g)))
        raise_coded(a, "RAGValueError"_id, unsupported_output_message);
    Obj items = Obj::steal(PySequence_List(value.get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        // The first non-string item raises. String subclasses pass the `PyUnicode_Check` test. For
        // example, `["a", 1]` is refused at index 1.
        if (!PyUnicode_Check(PyList_GET_ITEM(items.get(), i)))
            raise_coded(a, "RAGValueError"_id,
                        "The decomposer returned non-string sub-queries. Make it return only strings and retry.");
    }
    return items;
}

const FunctionSpec normalize_sub_queries_spec{.name = "_normalize_sub_queries",
                                              .signature = &normalize_sub_queries_signature,
                                              .doc = normalize_sub_queries_doc,
                                              .body = normalize_sub_queries};

constexpr const char* class_name = "MultiQueryRoutingPipeline";

}  // namespace

// Order matters. The constants must be bound before the class is made, because the `__init__`
// default for `on_empty_decomposition` is taken from `module.attr("PASSTHROUGH")` at that point.
void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    from_import(module, "collections.abc", {"Iterable", "Mapping"});
    from_import(module, "typing", {"Any", "Final", "Literal"});
    from_import(module, "orvo_core.logging", {"LoggerManager"});
    from_import(module, "orvo_pipeline.pipeline", {"Pipeline"});
    from_import(module, "orvo_pipeline.router.router", {"BaseRouter"});
    from_import(module, "orvo_pipeline.steps", {"map_reduce", "step", "transform"});
    from_import(module, "orvo_retrieval.query_transformer.query_transformer", {"BaseQueryTransformer"});
    from_import(module, "orvo_rag.blocks.routing._types", {"MultiQueryRoutingState", "SubQueryRoute"});
    from_import(module, "orvo_rag.constants", {"StateKeys"});
    from_import(module, "orvo_rag.error_handler", {"PassThroughBaseErrorHandler"});
    from_import(module, "orvo_rag.exceptions", {"RAGRuntimeError", "RAGTypeError", "RAGValueError"});

    set_global(module, "logger",
               call_method(call(module.attr("LoggerManager")), "get_logger"_id, {module.attr("__name__"_id)}));

    Obj passthrough = text("passthrough");
    Obj error = text("error");
    // The policy type is `Literal["passthrough", "error"]`, built from the same string objects
    // that are bound below as PASSTHROUGH and ERROR.
    set_global(module, "OnEmptyDecompositionPolicy",
               Obj::steal(PyObject_GetItem(module.attr("Literal").get(), tuple({passthrough, error}).get())));

    // Annotated module constants: with postponed annotations the module keeps their text.
    Obj annotations = new_dict();
    // The dict is attached to the module first and then filled. Since it is the same object, the
    // entries added below are visible through `__annotations__`.
    module.set_attr("__annotations__", annotations);
    set_global(module, "PASSTHROUGH", passthrough);
    dict_set(annotations, "PASSTHROUGH", text("Final[OnEmptyDecompositionPolicy]"));
    set_global(module, "ERROR", error);
    dict_set(annotations, "ERROR", text("Final[OnEmptyDecompositionPolicy]"));

    const Methods methods(module);
    // `build` gets the module as its closure, and `_normalize_sub_queries` is a static method
    // taking only `value`. The other three are instance methods.
    set_global(module, class_name,
               make_class(module, {.name = class_name,
                                   .doc = pipeline_doc,
                                   .body = {methods.method(init_spec, {module.attr("PASSTHROUGH")}),
                                            methods.method(build_spec, {}, module), methods.method(route_spec),
                                            methods.method(normalize_decomposition_spec),
                                            methods.static_method(normalize_sub_queries_spec)}}));
}

}  // namespace orvo_rag::blocks::routing::multi_query_routing_pipeline
