// The steps and checks that several preset strategies share, written once.
#include "orvo_rag/preset_steps.h"

#include "orvo_rag/errors.h"

namespace orvo_rag::presets {

using namespace rt;

void init_base(const Args& a) {
    Obj parent = call(reinterpret_cast<PyObject*>(&PySuper_Type), {a.owner(), a[0]});
    call_method(parent, "__init__"_id);
}

void require_retriever(const Args& a, const Obj& retriever) {
    if (retriever.is_none()) raise_coded(a, "RAGValueError"_id, "Missing `retriever`. Pass a retriever and retry.");
}

void require_response_synthesizer(const Args& a, const Obj& response_synthesizer) {
    if (response_synthesizer.is_none())
        raise_coded(a, "RAGValueError"_id,
                    "Missing `response_synthesizer`. Pass a response synthesizer and retry.");
}

Obj compose(const Obj& left, const Obj& right) {
    return Obj::steal(PyNumber_Or(left.get(), right.get()));
}

Obj module_of(const Args& a) {
    Obj name = a.function().attr("__module__"_id);
    PyObject* module = PyImport_GetModule(name.get());
    if (!module && !PyErr_Occurred()) PyErr_Format(PyExc_ImportError, "module %R is not loaded", name.get());
    return Obj::steal(module);
}

// Step operations get a plain dict from the pipeline package; anything else is asked the Python way.
Obj data_get(const Obj& data, const Obj& key) {
    if (PyDict_CheckExact(data.get())) {
        PyObject* value = nullptr;
        check(PyDict_GetItemRef(data.get(), key.get(), &value));
        return value ? Obj::steal(value) : none();
    }
    return call_method(data, "get"_id, {key});
}

Obj data_item(const Obj& data, const Obj& key) {
    return Obj::steal(PyObject_GetItem(data.get(), key.get()));
}

Keys::Keys(const Args& a) : keys_(a.global("StateKeys"_id)) {}

Obj retrieval_input_map(const Keys& keys, PyObject* query_key) {
    Obj map = new_dict();
    dict_set(map, keys("QUERY"_id).get(), keys(query_key));
    Obj query_filter = keys("QUERY_FILTER"_id), top_k = keys("TOP_K"_id), threshold = keys("THRESHOLD"_id);
    dict_set(map, query_filter.get(), query_filter);
    dict_set(map, top_k.get(), top_k);
    dict_set(map, threshold.get(), threshold);
    return map;
}

Obj component_step(const Args& a, const Obj& component, const Obj& input_map, const Obj& output_state,
                   const Obj& name) {
    return call(a.global("step"_id), {},
                {{"component"_id, component}, {"input_map"_id, input_map}, {"output_state"_id, output_state},
                 {"name"_id, name}});
}

Obj chunks_step(const Args& a, const Keys& keys, const Obj& component, const Obj& chunk_state, const Obj& name) {
    Obj chunks = keys("CHUNKS"_id);
    Obj map = new_dict();
    dict_set(map, chunks.get(), chunk_state);
    dict_set(map, keys("QUERY"_id).get(), keys("USER_QUERY"_id));
    return component_step(a, component, map, chunks, name);
}

Obj synthesize_step(const Args& a, const Keys& keys, const Obj& synthesizer, const Obj& chunk_state,
                    const Obj& name) {
    Obj map = new_dict();
    dict_set(map, keys("QUERY"_id).get(), keys("USER_QUERY"_id));
    dict_set(map, keys("CHUNKS"_id).get(), chunk_state);
    return component_step(a, synthesizer, map, keys("RESPONSE"_id), name);
}

Obj linear_rerank_step(const Args& a, const Obj& reranker) {
    Keys keys(a);
    return chunks_step(a, keys, reranker, keys("CHUNKS"_id), name("rerank"_id));
}

Obj linear_synthesize_step(const Args& a, const Obj& synthesizer) {
    Keys keys(a);
    return synthesize_step(a, keys, synthesizer, keys("CHUNKS"_id), name("synthesize"_id));
}

}  // namespace orvo_rag::presets
