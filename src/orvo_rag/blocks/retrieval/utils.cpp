// Body of `orvo_rag.blocks.retrieval.utils`: the fusion functions, their name registry and its resolver.
#include "orvo_rag/errors.h"
#include "orvo_rag/iteration.h"
#include "orvo_rag/modules.h"

#include <cstdint>
#include <vector>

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
    const Obj& chunk_lists = a[0];
    if (!chunk_lists.truthy()) return new_list();
    const Py_ssize_t count = PyObject_Size(chunk_lists.get());
    if (count < 0) throw_error();
    Obj weights = Obj::steal(PyList_New(count));
    Obj weight = Obj::steal(PyFloat_FromDouble(1.0));
    for (Py_ssize_t i = 0; i < count; ++i) PyList_SET_ITEM(weights.get(), i, weight.new_ref());
    return call(a.global("weighted_reciprocal_rank"_g), {chunk_lists},
                Kwargs{"weights"_kw(weights), "rank_constant"_kw(a[1])});
}

const Signature concat_fusion_signature{{{"chunk_lists", "list[list[Chunk]]"}}, "list[Chunk]"};

// ---- concat_fusion, the package's hot loop
//
// The loop reads every chunk's `id` and tests it against the set of ids seen so far, with exactly the
// outcome of the Python loop: same order, the first chunk of an id wins, errors (an unhashable id, a
// missing `id`, a value that cannot be iterated) are the host's own. Two shortcuts keep it well ahead of
// that loop, and both are taken only where they cannot change the outcome:
// - an exact str met again as the very same object is in the set by identity (its hash is cached and it
//   compares without running code), so it is known to be a repeat from its address alone;
// - a chunk object met again is a repeat as long as no Python code can have run since it was handled:
//   nothing could have changed its `id`, and the lists still hold it. Every step that may run code (a
//   full attribute lookup, hashing or comparing an id that is not an exact str, iterating anything but
//   an exact list) ends this shortcut for the rest of the call.

// Addresses of objects held elsewhere for as long as the table is used: identity tests that read nothing
// of the objects themselves. Open addressing, linear probing, at most half full.
class AddressSet {
public:
    bool contains(PyObject* object) const {
        for (std::size_t i = slot(object);; i = (i + 1) & mask()) {
            if (table_[i] == object) return true;
            if (!table_[i]) return false;
        }
    }
    void insert(PyObject* object) {
        if (2 * (count_ + 1) > table_.size()) grow();
        std::size_t i = slot(object);
        while (table_[i] && table_[i] != object) i = (i + 1) & mask();
        if (!table_[i]) ++count_;
        table_[i] = object;
    }

private:
    std::size_t mask() const { return table_.size() - 1; }
    std::size_t slot(PyObject* object) const {  // Fibonacci hashing of the address
        return static_cast<std::size_t>((reinterpret_cast<std::uintptr_t>(object) * 0x9E3779B97F4A7C15ull) >> shift_);
    }
    void grow() {
        std::vector<PyObject*> old(2 * table_.size(), nullptr);
        old.swap(table_);
        --shift_;
        count_ = 0;
        for (PyObject* kept : old)
            if (kept) insert(kept);
    }

    std::vector<PyObject*> table_ = std::vector<PyObject*>(64, nullptr);
    unsigned shift_ = 64 - 6;  // the table has 2**(64 - shift_) slots
    std::size_t count_ = 0;
};

// A shortcut that gives up when it does not pay: at every 4096th lookup, one that has answered fewer
// than one lookup in sixteen is dropped for the rest of the call (its table costs more than it saves
// when chunks or ids are not met again as the same objects).
class Shortcut {
public:
    bool contains(PyObject* object) {
        if (!on_) return false;
        if (addresses_.contains(object)) {
            ++hits_;
            return true;
        }
        if ((++misses_ & 4095) == 0 && 15 * hits_ < misses_) on_ = false;
        return false;
    }
    void insert(PyObject* object) {
        if (on_) addresses_.insert(object);
    }

private:
    AddressSet addresses_;
    std::size_t hits_ = 0, misses_ = 0;
    bool on_ = true;
};

// The hook the interpreter installs as the attribute lookup of classes that define `__getattr__`
// (pydantic models do): the generic lookup first, `__getattr__` only when that finds nothing. Learned
// from a throwaway class; the function lives in the interpreter, so the pointer stays good.
getattrofunc getattr_hook() {
    static const getattrofunc hook = [] {
        Obj probe = call(reinterpret_cast<PyObject*>(&PyType_Type),
                         {text("_GetattrProbe"), tuple({}), dict({{"__getattr__", import("builtins").attr("getattr")}})});
        return reinterpret_cast<PyTypeObject*>(probe.get())->tp_getattro;
    }();
    return hook;
}

// Reads `chunk.id`. For a class whose attribute lookup is the generic one (directly, or through the
// `__getattr__` hook with object's own `__getattribute__`) and which has no descriptor named `id` with a
// `__get__`, the generic lookup runs no Python code and finds `id` in the instance dict first. Such a
// read skips the hook's own lookups: it goes straight to the instance dict where the class keeps one
// (pydantic models do), or to the generic lookup where instances keep their attributes inline (reading
// their dict would make them build one). What a class allows is learned once and kept while its version
// tag (renewed by any change to the class) stays the same.
class IdReader {
public:
    // `quiet` is cleared when the read may have run Python code.
    Obj read(PyObject* chunk, bool& quiet) {
        PyTypeObject* type = Py_TYPE(chunk);
        if (type != reinterpret_cast<PyTypeObject*>(type_.get()) || type->tp_version_tag != version_) learn(type);
        if (route_ == Route::instance_dict) {
            Obj dict = Obj::steal(PyObject_GenericGetDict(chunk, nullptr));
            if (Obj id = at_hint(dict.get())) return id;
            PyObject* id = nullptr;
            if (check(PyDict_GetItemRef(dict.get(), "id"_id, &id))) {
                learn_hint(dict.get());
                return Obj::steal(id);
            }
        } else if (route_ == Route::generic) {
            if (PyObject* id = PyObject_GenericGetAttr(chunk, "id"_id)) return Obj::steal(id);
            if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw_error();
            PyErr_Clear();
        }
        // Not found (the full lookup repeats the side-effect free generic part, then asks `__getattr__`),
        // or a class with lookups of its own.
        quiet = false;
        return Obj::steal(PyObject_GetAttr(chunk, "id"_id));
    }

private:
    enum class Route { full, generic, instance_dict };

    // Instances of one class usually hold their attributes in the same order, so `id` sits at the same
    // place of every instance dict (first, for pydantic models). Reading that entry and checking that its
    // key is the interned name saves hashing and probing; a dict whose entry there is anything else is
    // looked up as usual.
    Obj at_hint(PyObject* dict) const {
        Py_ssize_t position = hint_;
        PyObject *key = nullptr, *value = nullptr;
        if (PyDict_Next(dict, &position, &key, &value) && key == "id"_id) return Obj::borrow(value);
        return Obj();
    }
    void learn_hint(PyObject* dict) {
        Py_ssize_t position = 0, before = 0;
        PyObject *key = nullptr, *value = nullptr;
        while (PyDict_Next(dict, &position, &key, &value)) {
            if (key == "id"_id) {
                hint_ = before;
                return;
            }
            before = position;
        }
    }

    void learn(PyTypeObject* type) {
        type_ = Obj::borrow(reinterpret_cast<PyObject*>(type));
        route_ = Route::full;
        version_ = PyUnstable_Type_AssignVersionTag(type) ? type->tp_version_tag : 0;
        if (!version_) return;
        if (type->tp_getattro != PyObject_GenericGetAttr) {
            if (type->tp_getattro != getattr_hook()) return;
            Obj own = Obj::steal_or_null(_PyType_LookupRef(type, "__getattribute__"_id));
            Obj generic = Obj::steal_or_null(_PyType_LookupRef(&PyBaseObject_Type, "__getattribute__"_id));
            if (!own.is(generic)) return;
        }
        Obj descriptor = Obj::steal_or_null(_PyType_LookupRef(type, "id"_id));
        if (descriptor && Py_TYPE(descriptor.get())->tp_descr_get) return;
        const bool has_dict = (type->tp_flags & Py_TPFLAGS_MANAGED_DICT) || type->tp_dictoffset != 0;
        route_ = has_dict && !(type->tp_flags & Py_TPFLAGS_INLINE_VALUES) ? Route::instance_dict : Route::generic;
    }

    Obj type_;
    unsigned int version_ = 0;
    Route route_ = Route::full;
    Py_ssize_t hint_ = 0;
};

class ConcatFusion {
public:
    Obj run(PyObject* chunk_lists) {
        walk(chunk_lists, [&](PyObject* chunk_list) { walk(chunk_list, [&](PyObject* chunk) { visit(chunk); }); });
        return result_;
    }

private:
    // Chunks lie scattered in memory; asking for the next ones early hides most of the wait for them.
    // (A prefetch is only a hint: it reads nothing and cannot fault.)
    template <class Visit>
    void walk(PyObject* iterable, Visit&& visit) {
        if (!PyList_CheckExact(iterable)) {
            quiet_ = false;  // an iterator may run code at every step
            for_each(iterable, visit);
            return;
        }
        constexpr Py_ssize_t ahead = 8;
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
            if (i + ahead < PyList_GET_SIZE(iterable)) {
                const char* next = reinterpret_cast<const char*>(PyList_GET_ITEM(iterable, i + ahead));
                __builtin_prefetch(next);
                __builtin_prefetch(next - 32);  // the object's pre-header: its dict and GC links
            }
            Obj item = Obj::borrow(PyList_GET_ITEM(iterable, i));
            visit(item.get());
        }
    }

    void visit(PyObject* chunk) {
        if (quiet_ && handled_chunks_.contains(chunk)) return;
        Obj id = ids_.read(chunk, quiet_);
        const bool is_new = PyUnicode_CheckExact(id.get()) && only_exact_strs_ ? add_exact_str(id.get())
                                                                                : add_other(id.get());
        if (is_new) check(PyList_Append(result_.get(), chunk));
        if (quiet_) handled_chunks_.insert(chunk);
    }

    // While the set holds exact strs only, nothing it does runs code, and `id not in seen` followed by
    // `seen.add(id)` is one add that grows the set.
    bool add_exact_str(PyObject* id) {
        if (known_ids_.contains(id)) return false;
        const Py_ssize_t before = PySet_GET_SIZE(seen_ids_.get());
        check(PySet_Add(seen_ids_.get(), id));
        if (PySet_GET_SIZE(seen_ids_.get()) == before) return false;
        known_ids_.insert(id);  // the set keeps it alive
        return true;
    }

    // Anything else takes the set's own `in` (with its retry of a set as a frozenset), then `add`; the
    // id's own hashing and comparing may run code.
    bool add_other(PyObject* id) {
        quiet_ = false;
        if (check(PySequence_Contains(seen_ids_.get(), id))) return false;
        check(PySet_Add(seen_ids_.get(), id));
        only_exact_strs_ = false;
        return true;
    }

    Obj seen_ids_ = Obj::steal(PySet_New(nullptr));
    Obj result_ = new_list();
    IdReader ids_;
    Shortcut known_ids_;       // exact strs held by seen_ids_, while it holds nothing else
    Shortcut handled_chunks_;  // chunks whose id is in seen_ids_, while quiet_
    bool quiet_ = true;          // no Python code can have run since the call began
    bool only_exact_strs_ = true;
};

Obj concat_fusion(Args& a) {
    return ConcatFusion().run(a[0].get());
}

const Signature resolve_fusion_fn_signature{{{"fn", "str | Callable[[list[list[Chunk]]], list[Chunk]]"}},
                                            "Callable[[list[list[Chunk]]], list[Chunk]]"};

[[noreturn]] void raise_unknown_fusion(const Args& a, const Obj& fn) {
    Obj shown = Obj::steal(PyObject_Format(fn.get(), nullptr));
    raise_coded(a, "RAGValueError"_id,
                Obj::steal(PyUnicode_FromFormat(
                    "Unknown fusion strategy '%U'. Use a registered fusion strategy name and retry.", shown.get())));
}

Obj resolve_fusion_fn(Args& a) {
    const Obj& fn = a[0];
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

const FunctionSpec rrf_fusion_spec{.name = "rrf_fusion", .signature = &rrf_fusion_signature, .doc = rrf_fusion_doc,
                                   .body = rrf_fusion};
const FunctionSpec concat_fusion_spec{.name = "concat_fusion", .signature = &concat_fusion_signature,
                                      .doc = concat_fusion_doc, .body = concat_fusion};
const FunctionSpec resolve_fusion_fn_spec{.name = "resolve_fusion_fn", .signature = &resolve_fusion_fn_signature,
                                          .doc = resolve_fusion_fn_doc, .body = resolve_fusion_fn};

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    getattr_hook();  // learned now, not in the middle of a fusion
    from_import(module, "__future__", {"annotations"});
    from_import(module, "collections.abc", {"Callable"});
    from_import(module, "orvo_core.schema", {"Chunk"});
    from_import(module, "orvo_retrieval.utils", {"weighted_reciprocal_rank"});
    from_import(module, "orvo_rag.exceptions", {"RAGTypeError", "RAGValueError"});

    Obj rrf = make_function(module, rrf_fusion_spec);
    module.set_attr("rrf_fusion", rrf);
    Obj concat = make_function(module, concat_fusion_spec);
    module.set_attr("concat_fusion", concat);
    module.set_attr("__annotations__",
                    dict({{"FUSION_REGISTRY", text("dict[str, Callable[[list[list[Chunk]]], list[Chunk]]]")}}));
    module.set_attr("FUSION_REGISTRY", dict({{"rrf", rrf}, {"concat", concat}}));
    module.set_attr("resolve_fusion_fn", make_function(module, resolve_fusion_fn_spec));
}

}  // namespace orvo_rag::blocks::retrieval::utils
