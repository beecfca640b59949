// The steps and checks that several preset strategies share, written once.
#include "orvo_rag/preset_steps.h"

#include "orvo_rag/errors.h"
#include "runtime/classes.h"

#include <array>
#include <utility>

namespace orvo_rag::presets {

using namespace rt;

void init_base(const Args& a) { call_method(super(a), "__init__"_id); }

void require_retriever(const Args& a, const Obj& retriever) {
    if (retriever.is_none()) raise_coded(a, "RAGValueError"_id, "Missing `retriever`. Pass a retriever and retry.");
}

void require_response_synthesizer(const Args& a, const Obj& response_synthesizer) {
    if (response_synthesizer.is_none())
        raise_coded(a, "RAGValueError"_id, "Missing `response_synthesizer`. Pass a response synthesizer and retry.");
}

Obj compose(const Obj& left, const Obj& right) { return Obj::steal(PyNumber_Or(left.get(), right.get())); }

Obj bound(const Obj& function, const Obj& self) { return Obj::steal(PyMethod_New(function.get(), self.get())); }

// Step operations get a plain dict from the pipeline package; anything else is asked the Python way.
Obj data_get(const Obj& data, const Obj& key) {
    if (PyDict_CheckExact(data.get())) {
        PyObject* value = nullptr;
        check(PyDict_GetItemRef(data.get(), key.get(), &value));
        return value ? Obj::steal(value) : none();
    }
    return call_method(data, "get"_id, {key});
}

Obj data_item(const Obj& data, const Obj& key) { return Obj::steal(PyObject_GetItem(data.get(), key.get())); }

namespace {

// Every build reads a dozen StateKeys members; a class attribute lookup from C++ costs several times what
// the interpreter's specialised lookup does. One class's values are kept, for as long as it keeps its version
// tag (`ClassVersion`), and every read checks the class and tag it is asked for: builds of other modules (a
// nested branch, another thread) read other StateKeys classes, and Python code run between two reads of one
// build may rebind a member. Only exact `str` values are kept: their class can never gain a `__get__` that
// would make lookup answer something else.
struct KeyCache {
    ClassVersion version;
    // Room for every member a preset's build reads; a member past it is looked up each time.
    static constexpr std::size_t capacity = 16;
    std::array<std::pair<PyObject*, PyObject*>, capacity> entries{};  // (interned member name, owned str)
    std::size_t count = 0;

    // The kept value of `member` of `type`, or null.
    PyObject* find(PyTypeObject* type, PyObject* member) const {
        if (!version.holds(type)) return nullptr;
        for (std::size_t i = 0; i < count; ++i)
            if (entries[i].first == member) return entries[i].second;
        return nullptr;
    }

    // Taken before the lookup of a member of `type` (whose answers it may then keep): a cache of another class,
    // or of an older tag, is emptied. Releasing the kept strs runs no Python code.
    void serve(PyTypeObject* type) {
        if (version.holds(type)) return;
        for (std::size_t i = 0; i < count; ++i) Py_CLEAR(entries[i].second);
        *this = KeyCache{ClassVersion::of(type)};
    }

    // Keeps what the lookup read, when the class still has the tag the cache was taken under.
    void keep(PyTypeObject* type, PyObject* member, const Obj& value) {
        if (version.holds(type) && count < capacity && PyUnicode_CheckExact(value.get()))
            entries[count++] = {member, value.new_ref()};
    }
};

KeyCache& key_cache() {
    static KeyCache* const cache = new KeyCache;  // deliberately kept for the life of the process
    return *cache;
}

}  // namespace

Obj Keys::operator()(PyObject* member) const {
    Obj keys = call_.global("StateKeys"_g);
    // Only a class made by `type` itself: a metaclass could compute its attributes on every lookup.
    if (!PyType_CheckExact(keys.get())) return keys.attr(member);
    auto* type = reinterpret_cast<PyTypeObject*>(keys.get());
    KeyCache& cache = key_cache();
    if (PyObject* kept = cache.find(type, member)) [[likely]]
        return Obj::borrow(kept);
    cache.serve(type);
    Obj value = keys.attr(member);
    cache.keep(type, member, value);
    return value;
}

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
    return call(
        a.global("step"_g), {},
        Kwargs{"component"_kw(component), "input_map"_kw(input_map), "output_state"_kw(output_state), "name"_kw(name)});
}

Obj transform_step(const Args& a, const Obj& operation, const Obj& input_map, const Obj& output_state, const Obj& name,
                   const Obj& error_handler) {
    Obj transform = a.global("transform"_g);
    if (!error_handler)
        return call(transform, {},
                    Kwargs{"operation"_kw(operation), "input_map"_kw(input_map), "output_state"_kw(output_state),
                           "name"_kw(name)});
    return call(transform, {},
                Kwargs{"operation"_kw(operation), "input_map"_kw(input_map), "output_state"_kw(output_state),
                       "name"_kw(name), "error_handler"_kw(error_handler)});
}

Obj switch_step(const Args& a, const Obj& condition, const Obj& branches, const Obj& fallback, const Obj& name) {
    return call(a.global("switch"_g), {},
                Kwargs{"condition"_kw(condition), "branches"_kw(branches), "default"_kw(fallback), "name"_kw(name)});
}

Obj chunks_step(const Args& a, const Keys& keys, const Obj& component, const Obj& chunk_state, const Obj& name) {
    Obj chunks = keys("CHUNKS"_id);
    Obj map = new_dict();
    dict_set(map, chunks.get(), chunk_state);
    dict_set(map, keys("QUERY"_id).get(), keys("USER_QUERY"_id));
    return component_step(a, component, map, chunks, name);
}

Obj synthesize_step(const Args& a, const Keys& keys, const Obj& synthesizer, const Obj& chunk_state, const Obj& name) {
    Obj map = new_dict();
    dict_set(map, keys("QUERY"_id).get(), keys("USER_QUERY"_id));
    dict_set(map, keys("CHUNKS"_id).get(), chunk_state);
    return component_step(a, synthesizer, map, keys("RESPONSE"_id), name);
}

Obj linear_rerank_step(const Args& a, const Keys& keys, const Obj& reranker) {
    return chunks_step(a, keys, reranker, keys("CHUNKS"_id), name("rerank"_id));
}

Obj linear_synthesize_step(const Args& a, const Keys& keys, const Obj& synthesizer) {
    return synthesize_step(a, keys, synthesizer, keys("CHUNKS"_id), name("synthesize"_id));
}

}  // namespace orvo_rag::presets
