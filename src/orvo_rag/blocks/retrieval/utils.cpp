// Body of `orvo_rag.blocks.retrieval.utils`: the fusion functions, their name registry and its resolver.
#include "orvo_rag/errors.h"
#include "orvo_rag/modules.h"
#include "runtime/iteration.h"

namespace orvo_rag::blocks::retrieval::utils {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Fusion functions that turn several chunk lists into one.

References:
    NONE
)";

constexpr const char* rrf_fusion_doc = R"(Fuse chunk lists by reciprocal-rank fusion with equal weights.

Args:
    chunk_lists (list[list[Chunk]]): The chunk lists to fuse, one per query.
    k (int, optional): The rank constant of the fusion. Defaults to 60.

Returns:
    list[Chunk]: One list, de-duplicated by chunk id and sorted by descending fused score; a new empty
        list when `chunk_lists` is empty or None.
)";

constexpr const char* concat_fusion_doc = R"(Concatenate chunk lists, keeping the first chunk of every id.

Args:
    chunk_lists (list[list[Chunk]]): The chunk lists to concatenate, in order.

Returns:
    list[Chunk]: A new list of the chunks in reading order, without a repeated chunk id.

Raises:
    TypeError: If a value cannot be iterated or a chunk id is unhashable.
    AttributeError: If a chunk has no `id`.
)";

constexpr const char* resolve_fusion_fn_doc = R"(Turn a registered fusion name or a callable into a fusion function.

Args:
    fn (str | Callable[[list[list[Chunk]]], list[Chunk]]): A name of FUSION_REGISTRY ("rrf", "concat")
        or a fusion callable.

Returns:
    Callable[[list[list[Chunk]]], list[Chunk]]: The registered function, or `fn` itself when it is
        callable.

Raises:
    RAGValueError: If `fn` is a string that is not a registered name.
    RAGTypeError: If `fn` is neither a string nor callable.
)";

const Signature rrf_fusion_signature{{{"chunk_lists", "list[list[Chunk]]"}, {"k", "int", 60}}, "list[Chunk]"};

Obj rrf_fusion(Args& a) {
    auto [chunk_lists, k] = a.params<2>();
    if (!chunk_lists.truthy()) return new_list();
    const Py_ssize_t count = PyObject_Size(chunk_lists.get());
    if (count < 0) throw_error();
    Obj weights = Obj::steal(PyList_New(count));
    Obj weight = Obj::steal(PyFloat_FromDouble(1.0));
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(weights.get(), i, weight.new_ref());
    return call(a.global("weighted_reciprocal_rank"_g), {chunk_lists},
                Kwargs{"weights"_kw(weights), "rank_constant"_kw(k)});
}

const Signature concat_fusion_signature{{{"chunk_lists", "list[list[Chunk]]"}}, "list[Chunk]"};

// `id not in seen_ids`, then `seen_ids.add(id)`: true when the id is new. While the set holds exact strs
// only, neither hashing nor comparing runs code, so one add that grows the set answers both and saves the
// second probe. Any other id takes the set's own `in` (which retries a set as a frozenset), then `add`,
// since its hashing and comparing are its own and run as often as under Python.
bool add_if_new(PyObject* seen_ids, PyObject* id, bool& only_exact_strs) {
    if (only_exact_strs && PyUnicode_CheckExact(id)) {
        const Py_ssize_t before = PySet_GET_SIZE(seen_ids);
        check(PySet_Add(seen_ids, id));
        return PySet_GET_SIZE(seen_ids) != before;
    }
    if (check(PySequence_Contains(seen_ids, id))) return false;
    check(PySet_Add(seen_ids, id));
    only_exact_strs = false;
    return true;
}

// Each chunk's `id` is read once, as the attribute lookup answers it (`Obj::attr`, which reads pydantic
// models without their `__getattr__` hook's dispatch), so properties, `__getattr__`, classes changed mid-loop
// and the host's own errors behave as they do under Python.
Obj concat_fusion(Args& a) {
    auto [chunk_lists] = a.params<1>();
    Obj seen_ids = Obj::steal(PySet_New(nullptr));
    Obj result = new_list();
    bool only_exact_strs = true;
    for_each(chunk_lists.get(), [&](PyObject* chunk_list) {
        for_each(chunk_list, [&](PyObject* chunk) {
            Obj id = Obj::borrow(chunk).attr("id"_id);
            if (add_if_new(seen_ids.get(), id.get(), only_exact_strs)) check(PyList_Append(result.get(), chunk));
        });
    });
    return result;
}

const Signature resolve_fusion_fn_signature{{{"fn", "str | Callable[[list[list[Chunk]]], list[Chunk]]"}},
                                            "Callable[[list[list[Chunk]]], list[Chunk]]"};

[[noreturn]] void raise_unknown_fusion(const Args& a, const Obj& fn) {
    Obj shown = Obj::steal(PyObject_Format(fn.get(), nullptr));
    raise_formatted(a, "RAGValueError"_id,
                    "Unknown fusion strategy '%U'. Use a registered fusion strategy name and retry.", shown.get());
}

Obj resolve_fusion_fn(Args& a) {
    auto [fn] = a.params<1>();
    if (PyUnicode_Check(fn.get())) {
        // Read at every call, so names a caller registers later are found.
        Obj registry = a.global("FUSION_REGISTRY"_g);
        if (PyDict_CheckExact(registry.get())) {
            PyObject* found = nullptr;
            if (check(PyDict_GetItemRef(registry.get(), fn.get(), &found))) return Obj::steal(found);
            raise_unknown_fusion(a, fn);
        }
        if (!check(PySequence_Contains(registry.get(), fn.get()))) raise_unknown_fusion(a, fn);
        return Obj::steal(PyObject_GetItem(registry.get(), fn.get()));
    }
    if (PyCallable_Check(fn.get())) return fn;
    raise_coded(a, "RAGTypeError"_id, "Invalid fusion function. Pass a fusion strategy name or a callable and retry.");
}

const FunctionSpec rrf_fusion_spec{
    .name = "rrf_fusion", .signature = &rrf_fusion_signature, .doc = rrf_fusion_doc, .body = rrf_fusion};
const FunctionSpec concat_fusion_spec{
    .name = "concat_fusion", .signature = &concat_fusion_signature, .doc = concat_fusion_doc, .body = concat_fusion};
const FunctionSpec resolve_fusion_fn_spec{.name = "resolve_fusion_fn",
                                          .signature = &resolve_fusion_fn_signature,
                                          .doc = resolve_fusion_fn_doc,
                                          .body = resolve_fusion_fn};

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    from_import(module, "collections.abc", {"Callable"});
    from_import(module, "orvo_core.schema", {"Chunk"});
    from_import(module, "orvo_retrieval.utils", {"weighted_reciprocal_rank"});
    from_import(module, "orvo_rag.exceptions", {"RAGTypeError", "RAGValueError"});

    Obj rrf = make_function(module, rrf_fusion_spec);
    set_global(module, "rrf_fusion", rrf);
    Obj concat = make_function(module, concat_fusion_spec);
    set_global(module, "concat_fusion", concat);
    module.set_attr("__annotations__",
                    dict({{"FUSION_REGISTRY", text("dict[str, Callable[[list[list[Chunk]]], list[Chunk]]]")}}));
    set_global(module, "FUSION_REGISTRY", dict({{"rrf", rrf}, {"concat", concat}}));
    set_global(module, "resolve_fusion_fn", make_function(module, resolve_fusion_fn_spec));
}

}  // namespace orvo_rag::blocks::retrieval::utils
