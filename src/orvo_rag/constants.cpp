// Body of `orvo_rag.constants`: the names of the pipeline-state keys.
#include "orvo_rag/modules.h"
#include "runtime/classes.h"

#include <algorithm>
#include <cctype>

namespace orvo_rag::constants {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(State-key constants shared by orvo-rag pipelines.

References:
    NONE
)";

constexpr const char* state_keys_doc = R"(Container for state-key constants used in RAG pipelines.

Attributes:
    USER_QUERY (str): The question asked by the user.
    QUERY (str): A single query handed to a component.
    QUERIES (str): Several queries, such as the output of a query transformer.
    SUB_QUERIES (str): Sub-queries of a decomposed query.
    QUERY_FILTER (str): Filter passed to retrievers.
    TOP_K (str): Number of chunks to retrieve.
    THRESHOLD (str): Retrieval score threshold.
    CHUNK_LISTS (str): One chunk list per query.
    CHUNKS (str): The retrieved (or fused, filtered, reranked) chunks.
    RESPONSE (str): The synthesized answer.
    ROUTING_PLAN (str): The routed sub-queries.
    RETRIEVAL_DECISION (str): The corrective-RAG decision.
    FILTERED_CHUNKS (str): Chunks that survived the relevance filter.
    ROUTED_BRANCH (str): The branch chosen by a routed strategy.
)";

// The order here is the order in which members are added to StateKeys, and it matches the fourteen
// names listed in the class docstring's Attributes.
constexpr const char* keys[] = {
    "USER_QUERY",  "QUERY",  "QUERIES",  "SUB_QUERIES",  "QUERY_FILTER",       "TOP_K",           "THRESHOLD",
    "CHUNK_LISTS", "CHUNKS", "RESPONSE", "ROUTING_PLAN", "RETRIEVAL_DECISION", "FILTERED_CHUNKS", "ROUTED_BRANCH"};

}  // namespace

// Sets the module docstring, then publishes one class, StateKeys, whose attributes are plain
// strings, so pipelines can write StateKeys.CHUNKS in place of the literal "chunks".
void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    std::vector<Member> members;
    for (const char* key : keys) {
        // Each value is its member's name in lower case.
        std::string value(key);
        // The lambda takes unsigned char because std::tolower has undefined behaviour for negative
        // char values. For example, TOP_K becomes top_k, and the underscore is left as it is.
        std::transform(value.begin(), value.end(), value.begin(), [](unsigned char c) { return std::tolower(c); });
        members.push_back({key, text(value)});
    }
    // The member list is complete before make_class runs, so the class is created once with all
    // fourteen attributes.
    set_global(module, "StateKeys", make_class(module, {.name = "StateKeys", .doc = state_keys_doc, .body = members}));
}

}  // namespace orvo_rag::constants
