// Body of `orvo_rag.query`: answer a question in one awaited call.
#include "orvo_rag/errors.h"
#include "orvo_rag/modules.h"
#include "runtime/coroutine.h"

namespace orvo_rag::query {

using namespace rt;

namespace {

// Set as the module's `__doc__` by body.
constexpr const char* module_doc = R"(One-call retrieval-augmented question answering.

References:
    NONE
)";

// Bound as the module global `_USER_TEMPLATE`. query reads it through the module's globals on each
// call, so rebinding that global changes the prompts of later calls.
constexpr const char* user_template = "Context: {context}\n\nQuestion: {query}\n\nAnswer:";

constexpr const char* query_doc = R"(Answer a question from a datastore with a language model, in one call.

Retrieves the top chunks for the question through a vector retriever, puts them into one prompt and
lets the language model answer.

Args:
    question (str): The user question.
    datastore (BaseDataStore): A datastore from orvo-datastore that must have the vector capability
        registered.
    lm_invoker (BaseLMInvoker): A language-model invoker from orvo-inference.
    top_k (int, optional): The number of chunks to retrieve. Defaults to 5.

Returns:
    dict[str, Any]: A payload holding `response` (the answer text) and `chunks` (the retrieved chunks).

Raises:
    RAGValueError: If the question is empty, `top_k` is not a positive integer, or the datastore has no
        vector capability.
    RAGTypeError: If the datastore or the language-model invoker is of the wrong type.
)";

// No parameter has a default, so all four are required. Only query supplies the default for top_k.
const Signature validate_signature{
    {{"question", "str"}, {"datastore", "BaseDataStore"}, {"lm_invoker", "BaseLMInvoker"}, {"top_k", "int"}}, "None"};

// top_k defaults to 5, which matches the documented default.
const Signature query_signature{
    {{"question", "str"}, {"datastore", "BaseDataStore"}, {"lm_invoker", "BaseLMInvoker"}, {"top_k", "int", 5}},
    "dict[str, Any]"};

// The five checks, in order; the first failure is raised.
Obj validate_query_inputs(Args& a) {
    // Binds the arguments in signature order.
    auto [question, datastore, lm_invoker, top_k] = a.params<4>();
    // isinstance, not a type check: an object whose `__class__` claims str or int passes too.
    if (!isinstance(question, reinterpret_cast<PyObject*>(&PyUnicode_Type)) ||
        !call_method(question, "strip"_id).truthy())
        raise_coded(a, "RAGValueError"_id, "Invalid `question`. Pass a non-empty string and retry.");
    // bool is a subclass of int, so booleans reach the comparison: True counts as 1 and passes,
    // while False counts as 0 and is refused. For example, top_k=0 or top_k=-3 makes `<= 0` true
    // and raises. check() propagates an error from the comparison itself.
    if (!isinstance(top_k, reinterpret_cast<PyObject*>(&PyLong_Type)) ||
        check(PyObject_RichCompareBool(top_k.get(), integer(0).get(), Py_LE)))
        raise_coded(a, "RAGValueError"_id, "Invalid `top_k`. Pass a positive integer and retry.");
    // The class is read from the module's globals at call time, so a rebound `BaseDataStore`
    // global changes what is accepted.
    if (!isinstance(datastore, a.global("BaseDataStore"_g)))
        raise_coded(a, "RAGTypeError"_id,
                    "Invalid `datastore` type. Pass a BaseDataStore from orvo-datastore and retry.");
    Obj vector = a.global("CapabilityType"_g).attr("VECTOR"_id);
    // PySequence_Contains returns -1 on error, and check() turns that into an exception.
    // registered_capabilities is read once for the test and again for the message.
    if (!check(PySequence_Contains(datastore.attr("registered_capabilities"_id).get(), vector.get()))) {
        // PyObject_Format with a null spec is `format(value)`, a str that %U can take.
        Obj shown = Obj::steal(PyObject_Format(datastore.attr("registered_capabilities"_id).get(), nullptr));
        raise_formatted(a, "RAGValueError"_id,
                        "The `datastore` has no vector capability. Register the vector capability (currently "
                        "registered: %U) and retry.",
                        shown.get());
    }
    // The invoker is checked last. If both datastore and invoker have the wrong type, the
    // datastore error is the one raised.
    if (!isinstance(lm_invoker, a.global("BaseLMInvoker"_g)))
        raise_coded(a, "RAGTypeError"_id,
                    "Invalid `lm_invoker` type. Pass a BaseLMInvoker from orvo-inference and retry.");
    return none();
}

// Registered through `.coroutine`, so `query` is an async function. Each co_await below suspends
// on the awaitable that a Python call returned.
Coro query(Args a) {
    auto [question, datastore, lm_invoker, top_k] = a.params<4>();
    // Validation goes through the module global `_validate_query_inputs`, not a direct C++ call,
    // so rebinding that global changes the checks. Any failure propagates before anything is
    // built.
    call(a.global("_validate_query_inputs"_g), {},
         Kwargs{"question"_kw(question), "datastore"_kw(datastore), "lm_invoker"_kw(lm_invoker), "top_k"_kw(top_k)});
    // A fresh retriever, prompt builder, processor and synthesizer are built on every call.
    // Nothing is kept between calls.
    Local retriever = call(a.global("VectorRetriever"_g), {}, Kwargs{"data_store"_kw(datastore)});
    Local retrieving = call_method(retriever, "retrieve"_id, {question}, Kwargs{"top_k"_kw(top_k)});
    // retrieve returns an awaitable. The chunks are its awaited result, and they are used
    // unchanged for both synthesis and the payload.
    Local chunks = co_await std::move(retrieving);
    // The system template is the empty string, so the whole prompt comes from `_USER_TEMPLATE`.
    Local prompt_builder =
        call(a.global("PromptBuilder"_g), {},
             Kwargs{"system_template"_kw(text("")), "user_template"_kw(a.global("_USER_TEMPLATE"_g))});
    Local processor = call(a.global("LMRequestProcessor"_g), {},
                           Kwargs{"prompt_builder"_kw(prompt_builder), "lm_invoker"_kw(lm_invoker)});
    Local synthesizer =
        call_method(a.global("ResponseSynthesizer"_g), "stuff"_id, {}, Kwargs{"lm_request_processor"_kw(processor)});
    Local synthesizing =
        call_method(synthesizer, "synthesize"_id, {}, Kwargs{"query"_kw(question), "chunks"_kw(chunks)});
    Local response = co_await std::move(synthesizing);
    Local keys = a.global("StateKeys"_g);
    Local result = new_dict();
    // A None response becomes "" and anything else goes through str(), so `response` is always a
    // str. The keys are read from the `StateKeys` global on each call.
    dict_set(result, keys.attr("RESPONSE"_id).get(),
             response.is_none() ? text("") : Obj::steal(PyObject_Str(response.get())));
    dict_set(result, keys.attr("CHUNKS"_id).get(), chunks);
    co_return result;
}

// Setting `.coroutine` instead of `.body` is what makes the function async.
const FunctionSpec query_spec{.name = "query", .signature = &query_signature, .doc = query_doc, .coroutine = query};
const FunctionSpec validate_spec{
    .name = "_validate_query_inputs", .signature = &validate_signature, .body = validate_query_inputs};

}  // namespace

// Runs once as the module body. The imports come first because query and the validator look up
// these globals when called, not when made.
void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    from_import(module, "typing", {"Any"});
    from_import(module, "orvo_datastore.data_store.base", {"BaseDataStore", "CapabilityType"});
    from_import(module, "orvo_generation.response_synthesizer", {"ResponseSynthesizer"});
    from_import(module, "orvo_inference.lm_invoker.lm_invoker", {"BaseLMInvoker"});
    from_import(module, "orvo_inference.prompt_builder", {"PromptBuilder"});
    from_import(module, "orvo_inference.request_processor", {"LMRequestProcessor"});
    from_import(module, "orvo_retrieval.retriever", {"VectorRetriever"});
    from_import(module, "orvo_rag.constants", {"StateKeys"});
    from_import(module, "orvo_rag.exceptions", {"RAGTypeError", "RAGValueError"});
    set_global(module, "_USER_TEMPLATE", text(user_template));
    set_global(module, "query", make_function(module, query_spec));
    // Bound after `query`. This is harmless because query looks the validator up by name only when
    // it runs.
    set_global(module, "_validate_query_inputs", make_function(module, validate_spec));
}

}  // namespace orvo_rag::query
