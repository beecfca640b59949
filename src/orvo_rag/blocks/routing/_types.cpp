// Body of `orvo_rag.blocks.routing._types`: the routed sub-query and the routing pipeline's state model.
#include "orvo_rag/models.h"
#include "orvo_rag/modules.h"
#include "runtime/classes.h"

namespace orvo_rag::blocks::routing::types {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Types for the routing pipeline blocks.

References:
    NONE
)";

constexpr const char* sub_query_route_doc = R"(Normalized router output for a single sub-query.

Attributes:
    sub_query (str): The sub-query string that was routed.
    route (str): The route name that the router assigned to the sub-query.
)";

constexpr const char* routing_state_doc = R"(Pipeline state of the multi-query routing block.

Attributes:
    query (str): The user's query that the pipeline decomposes.
    sub_queries (list[str]): The decomposed sub-query strings after the cap has been applied.
    routing_plan (list[SubQueryRoute]): The final routing assignments, one SubQueryRoute per routed
        sub-query.
)";

}  // namespace

// `BaseModel` and `Field` are imported before either model is made, since both models read them
// from the module.
void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    from_import(module, "pydantic", {"BaseModel", "Field"});

    // Both fields have only annotations and no defaults, so `sub_query` and `route` must each be
    // given when a route is made.
    set_global(module, "SubQueryRoute",
               make_model(module,
                          {.name = "SubQueryRoute",
                           .doc = sub_query_route_doc,
                           .bases = {module.attr("BaseModel")},
                           .body = {{"__annotations__", dict({{"sub_query", text("str")}, {"route", text("str")}})}}}));

    Obj field = module.attr("Field");
    Obj list_type = Obj::borrow(reinterpret_cast<PyObject*>(&PyList_Type));
    // Each call makes a separate `Field` whose `default_factory` is the list type, so every state
    // instance gets its own new empty list rather than one shared default.
    auto new_list_each_time = [&] { return call(field, {}, Kwargs{"default_factory"_kw(list_type)}); };
    Obj sub_queries = new_list_each_time();
    Obj routing_plan = new_list_each_time();
    // `query` has no default and is required. `routing_plan` names `SubQueryRoute` as text, a name
    // this module has bound just above.
    set_global(module, "MultiQueryRoutingState",
               make_model(module, {.name = "MultiQueryRoutingState",
                                   .doc = routing_state_doc,
                                   .bases = {module.attr("BaseModel")},
                                   .body = {{"__annotations__", dict({{"query", text("str")},
                                                                      {"sub_queries", text("list[str]")},
                                                                      {"routing_plan", text("list[SubQueryRoute]")}})},
                                            {"sub_queries", sub_queries},
                                            {"routing_plan", routing_plan}}}));
}

}  // namespace orvo_rag::blocks::routing::types
