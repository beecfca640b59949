// Body of `orvo_rag.core.strategy`: the slot type test, the StrategyMeta metaclass and the Strategy base.
#include "orvo_rag/errors.h"
#include "orvo_rag/modules.h"
#include "runtime/classes.h"
#include "runtime/coroutine.h"
#include "runtime/iteration.h"

namespace orvo_rag::core::strategy {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Strategy base class, its metaclass and the slot builders.

A strategy declares optional components (slots) as annotated class attributes whose value is `uses()`;
the metaclass records them and gives the class a fluent `with_<slot>()` builder and a read-only property
for each. Subclasses implement `_build_pipeline()`; the base builds the pipeline once, caches it and runs
it synchronously or asynchronously, describes the class and exposes the strategy as a tool.

References:
    NONE
)";

// ---------------------------------------------------------------------------------------------------------
// _check_slot_type

constexpr const char* check_slot_type_doc = R"(Tell whether a value fits a slot's type hint.

Unions accept a value that fits any member; parameterised generics are tested against their origin only;
hints that are not classes (strings left by a failed resolution, type variables) accept every value.

Args:
    value (Any): The value given to a slot builder.
    hint (Any): The slot's resolved type hint.

Returns:
    bool: Whether the value fits the hint.
)";

const Signature check_slot_type_signature{{{"value", "Any"}, {"hint", "Any"}}, "bool"};

// The host's typing and types objects that the test compares hints against, looked up once when the module
// loads: not in a function-local static, whose guard would deadlock a thread that waits for it while holding
// the GIL, nor from a call, which may come at shutdown when imports fail.
struct TypingObjects {
    PyObject* union_form;  // typing.Union
    PyObject* union_type;  // types.UnionType, the `A | B` form
    PyObject* generic;     // typing.Generic, a class whose origin is itself
};

// This stays null until load_typing_objects runs from the module body. typing_objects()
// dereferences it without a check, so check_slot_type and type_text must not run before then.
const TypingObjects* loaded_typing_objects = nullptr;

// A second call returns at once and keeps the objects loaded first.
void load_typing_objects() {
    if (loaded_typing_objects) return;
    Obj typing = import("typing");
    Obj types = import("types");
    // attr_or_null leaves union_type null when types has no UnionType, and every use of union_type
    // below checks it for null first.
    Obj union_type = types.attr_or_null("UnionType"_id);
    Obj union_form = typing.attr("Union"_id);
    Obj generic = typing.attr("Generic"_id);
    // Kept for the life of the process: the typing module never goes away.
    loaded_typing_objects = new TypingObjects{union_form.release(), union_type.release(), generic.release()};
}

const TypingObjects& typing_objects() { return *loaded_typing_objects; }

// Declared ahead because any_member_fits and check_slot_type call each other.
bool check_slot_type(const Args& call, const Obj& value, const Obj& hint);

// A union's members are user data (`U.__args__ = (U,)` nests a union in itself): each level counts.
bool any_member_fits(const Args& call, const Obj& value, const Obj& members) {
    const RecursionGuard level;
    // The members are copied into a tuple, so any sequence works and the loop indexes a fixed
    // snapshot. The first member that fits returns true; an empty member list returns false.
    Obj items = Obj::steal(PySequence_Tuple(members.get()));
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(items.get()); ++i)
        if (check_slot_type(call, value, Obj::borrow(PyTuple_GET_ITEM(items.get(), i)))) return true;
    return false;
}

bool check_slot_type(const Args& call, const Obj& value, const Obj& hint) {
    const TypingObjects& typing = typing_objects();
    PyObject* h = hint.get();
    // Fast paths for the two common hints, with the same answers as the general path below.
    if (PyType_Check(h) && h != typing.generic) return isinstance(value, h);
    // An `A | B` object is tested member by member through its __args__. For example, with hint
    // int | str, the value 3 fits through int and "x" fits through str.
    if (typing.union_type && Py_TYPE(h) == reinterpret_cast<PyTypeObject*>(typing.union_type))
        return any_member_fits(call, value, hint.attr("__args__"_id));

    // get_origin gives the unsubscripted class of a parameterised hint, such as list for
    // list[int]. It gives None for plain classes and for hints it does not recognise.
    Obj origin = rt::call(call.global("get_origin"_g), {hint});
    // typing.Union[...] has origin Union. The isinstance test also catches `A | B` objects that
    // the exact type comparison above did not.
    if (origin.is(typing.union_form) || (typing.union_type && isinstance(hint, typing.union_type)))
        return any_member_fits(call, value, rt::call(call.global("get_args"_g), {hint}));
    // Only the origin is tested, so list[int] accepts ["a"] because the value is a list.
    if (!origin.is_none()) return isinstance(value, origin);
    // Forward-reference strings and TypeVars are not classes and have no origin, so they reach
    // this line and accept every value.
    if (!PyType_Check(h)) return true;
    return isinstance(value, h);
}

// Wraps the C++ test as the module's _check_slot_type and converts its result to a Python bool.
Obj check_slot_type_function(Args& a) {
    auto [value, hint] = a.params<2>();
    return boolean(check_slot_type(a, value, hint));
}

const FunctionSpec check_slot_type_spec{.name = "_check_slot_type",
                                        .signature = &check_slot_type_signature,
                                        .doc = check_slot_type_doc,
                                        .body = check_slot_type_function};

// ---------------------------------------------------------------------------------------------------------
// StrategyMeta

constexpr const char* meta_doc = R"(Metaclass of every strategy: records slots and generates their builders.

A slot is an annotated name whose class-body value is a `uses()` marker. For each slot the class gets a
fluent `with_<slot>(value)` builder, which type-checks the value, stores it and drops the cached
pipeline, and a read-only property of the slot's name.

Attributes:
    __slots_schema__ (dict[str, type]): Slot name to resolved type hint, inherited slots first.
    __slot_sentinels__ (dict[str, _UsesSentinel]): Slot name to the marker that declared it.
)";

constexpr const char* meta_new_doc = R"(Create a strategy class and record its slots.

Args:
    name (str): The class name.
    bases (tuple[type, ...]): The base classes.
    namespace (dict[str, Any]): The class-body namespace.

Returns:
    StrategyMeta: The new class, with its slot tables and generated members.
)";

constexpr const char* generate_doc = R"(Give a strategy class the builder and the property of one slot.

Args:
    strategy_class (type): The class that declares the slot.
    slot_name (str): The slot's name.
    slot_type (type): The slot's type hint, which the builder tests values against.
)";

const Signature meta_new_signature{
    {{"mcs"}, {"name", "str"}, {"bases", "tuple[type, ...]"}, {"namespace", "dict[str, Any]"}}, "StrategyMeta"};
const Signature generate_signature{{{"strategy_class", "type"}, {"slot_name", "str"}, {"slot_type", "type"}}, "None"};
const Signature with_method_signature{{{"self", "Strategy"}, {"value", "Any"}}, "Self"};
const Signature getter_signature{{{"self", "Strategy"}}, "Any"};

// f-string formatting of a value: `format(value, "")`; text is used as it is.
Obj formatted(const Obj& value) {
    // An exact str is returned unchanged, as format(s, "") would return it. A str subclass goes
    // through PyObject_Format, so its own __format__ applies.
    if (PyUnicode_CheckExact(value.get())) return value;
    return Obj::steal(PyObject_Format(value.get(), nullptr));
}

[[noreturn]] void raise_wrong_slot_value(const Args& a, const Obj& slot_name, const Obj& slot_type) {
    // A hint with no __name__, or an empty one, is shown through str(). For example, int | None
    // shows as "int | None".
    Obj type_name = slot_type.attr_or_null("__name__"_id);
    Obj type_str = (type_name && type_name.truthy()) ? type_name : Obj::steal(PyObject_Str(slot_type.get()));
    // Formatted as the f-string formats them, into a Python str: a name without a UTF-8 form is kept.
    Obj shown_name = formatted(slot_name);
    Obj shown_type = formatted(type_str);
    // For example, slot "k" with hint int gives: Invalid value for slot 'k'. Pass a int and retry.
    raise_coded(a, "RAGTypeError"_id,
                Obj::steal(PyUnicode_FromFormat("Invalid value for slot '%U'. Pass a %U and retry.", shown_name.get(),
                                                shown_type.get())));
}

// The module's `_check_slot_type`, read at call time like any global; while it is the native test it
// runs directly, without a call through Python.
bool slot_value_fits(const Args& a, const Obj& value, const Obj& slot_type) {
    Obj test = a.global("_check_slot_type"_g);
    if (is_function_of(test.get(), check_slot_type_spec)) return check_slot_type(a, value, slot_type);
    // A replacement test's result counts by truthiness, so any truthy return accepts the value.
    return call(test, {value, slot_type}).truthy();
}

// with_<slot>(self, value): closure is (slot_name, slot_type).
Obj with_method(Args& a) {
    auto [self, value] = a.params<2>();
    Obj closure = a.closure();
    Obj slot_name = Obj::borrow(PyTuple_GET_ITEM(closure.get(), 0));
    Obj slot_type = Obj::borrow(PyTuple_GET_ITEM(closure.get(), 1));
    // None always passes without a type test, so with_<slot>(None) clears a slot. Any other value
    // must fit the slot type, or RAGTypeError is raised before anything changes.
    if (!value.is_none() && !slot_value_fits(a, value, slot_type)) raise_wrong_slot_value(a, slot_name, slot_type);
    // The value is written through item assignment on _slots. _pipeline is then reset to None so
    // the next build() rebuilds with the new value.
    check(PyObject_SetItem(self.attr("_slots"_id).get(), slot_name.get(), value.get()));
    self.set_attr("_pipeline"_id, Py_None);
    // Returning self lets builders chain, as in s.with_a(x).with_b(y).
    return self;
}

// The qualname names a function local to _generate_with_method; it is what reprs and tracebacks
// show.
const FunctionSpec with_method_spec{.name = "with_method",
                                    .qualname = "StrategyMeta._generate_with_method.<locals>.with_method",
                                    .signature = &with_method_signature,
                                    .body = with_method};

// The slot property's getter: closure is the slot name.
Obj slot_getter(Args& a) {
    auto [self] = a.params<1>();
    Obj slots = self.attr("_slots"_id);
    // Plain dicts are read directly, and a missing key gives None. Any other mapping is asked
    // through its own get method.
    if (PyDict_CheckExact(slots.get())) {
        Obj value = dict_get(slots, a.closure().get());
        return value ? value : none();
    }
    return call_method(slots, "get"_id, {a.closure()});
}

const FunctionSpec getter_spec{.name = "getter",
                               .qualname = "StrategyMeta._generate_with_method.<locals>.getter",
                               .signature = &getter_signature,
                               .body = slot_getter};

Obj generate_with_method(Args& a) {
    auto [strategy_class, slot_name, slot_type] = a.params<3>();
    // Each slot gets its own function object. Its closure tuple holds the slot name and type,
    // which with_method reads back by position: name at 0, type at 1.
    Obj builder = make_function_in(a, with_method_spec, {}, tuple({slot_name, slot_type}));
    // The builder name is "with_" plus the slot name: slot "reranker" gives with_reranker. That
    // name is used both as __name__ and as the class attribute.
    Obj builder_name = Obj::steal(PyUnicode_Concat(text("with_").get(), slot_name.get()));
    builder.set_attr("__name__"_id, builder_name.get());
    // %S formats the slot name through str().
    builder.set_attr("__doc__"_id, Obj::steal(PyUnicode_FromFormat("Set %S's value.", slot_name.get())).get());
    strategy_class.set_attr(builder_name.get(), builder.get());

    Obj getter = make_function_in(a, getter_spec, {}, slot_name);
    // The property has only a getter, so assigning to the slot attribute on an instance raises
    // AttributeError; values go in through the builder.
    strategy_class.set_attr(slot_name.get(), property(getter).get());
    return none();
}

const FunctionSpec generate_spec{.name = "_generate_with_method",
                                 .signature = &generate_signature,
                                 .doc = generate_doc,
                                 .body = generate_with_method};

// A base without the table contributes nothing. A fresh empty dict is returned so that
// PyDict_Update always receives a mapping.
Obj attribute_or_empty_dict(const Obj& base, PyObject* name) {
    Obj value = base.attr_or_null(name);
    return value ? value : new_dict();
}

Obj meta_new(Args& a) {
    auto [mcs, name, bases, namespace_] = a.params<4>();
    Obj meta = a.owner();  // StrategyMeta itself, also when `mcs` derives from it
    // super().__new__ creates the class first. The slot tables and generated members are added to
    // it afterwards, once the class body has run.
    Obj cls = call(super(a).attr("__new__"_id), {mcs, name, bases, namespace_});

    Obj base_tuple = Obj::steal(PySequence_Tuple(bases.get()));
    bool has_strategy_base = false;
    // has_strategy_base becomes true when any base is itself a StrategyMeta instance. Strategy has
    // only ABC as a base, so it takes the early return with empty tables and no slot scan.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(base_tuple.get()); ++i)
        if (isinstance(Obj::borrow(PyTuple_GET_ITEM(base_tuple.get(), i)), meta)) has_strategy_base = true;
    if (!has_strategy_base) {
        cls.set_attr("__slots_schema__"_id, new_dict().get());
        cls.set_attr("__slot_sentinels__"_id, new_dict().get());
        return cls;
    }

    // Inherited tables are merged in the order the bases are listed, so for a slot in two bases
    // the later base's entry wins. The class's own slots are written afterwards and override both.
    Obj schema = new_dict();
    Obj sentinels = new_dict();
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(base_tuple.get()); ++i) {
        Obj base = Obj::borrow(PyTuple_GET_ITEM(base_tuple.get(), i));
        if (!isinstance(base, meta)) continue;
        check(PyDict_Update(schema.get(), attribute_or_empty_dict(base, "__slots_schema__"_id).get()));
        check(PyDict_Update(sentinels.get(), attribute_or_empty_dict(base, "__slot_sentinels__"_id).get()));
    }

    Obj hints;
    try {
        // get_type_hints resolves annotations across the whole MRO, with the class namespace as
        // local names so names defined in the body resolve. Inherited hints still count only when
        // this body assigns a uses() marker to them.
        hints = call(a.global("get_type_hints"_g), {cls}, Kwargs{"localns"_kw(namespace_)});
    } catch (Error& e) {
        if (!e.is_exception()) throw;
        // An unresolvable annotation somewhere: only the class's own raw annotations count.
        Handling handling(e);
        // On failure, the body's raw __annotations__ are used unresolved. Hints that remain
        // strings are then accepted for every value by check_slot_type.
        Obj own = call_method(namespace_, "get"_id, {text("__annotations__")});
        hints = own.is_none() ? new_dict() : own;
    }

    Obj sentinel_class = a.global("_UsesSentinel"_g);
    // The items are copied into a list, so the loop indexes a fixed sequence whatever mapping type
    // hints is.
    Obj items = Obj::steal(PySequence_List(call_method(hints, "items"_id).get()));
    for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
        Obj item = Obj::borrow(PyList_GET_ITEM(items.get(), i));
        Obj slot_name = Obj::steal(PySequence_GetItem(item.get(), 0));
        Obj hint = Obj::steal(PySequence_GetItem(item.get(), 1));
        Obj value = call_method(namespace_, "get"_id, {slot_name});
        // Only annotations whose body value is a _UsesSentinel become slots. Annotated names with
        // other defaults, or with no value, are skipped.
        if (!isinstance(value, sentinel_class)) continue;
        check(PyObject_SetItem(schema.get(), slot_name.get(), hint.get()));
        check(PyObject_SetItem(sentinels.get(), slot_name.get(), value.get()));
        // The call goes through mcs, so a subclass of the metaclass can replace
        // _generate_with_method.
        call_method(mcs, "_generate_with_method"_id, {cls, slot_name, hint});
    }
    // The tables are set even when no slot was found, so each strategy class holds its own pair
    // rather than reading a base's.
    cls.set_attr("__slots_schema__"_id, schema.get());
    cls.set_attr("__slot_sentinels__"_id, sentinels.get());
    return cls;
}

const FunctionSpec meta_new_spec{
    .name = "__new__", .signature = &meta_new_signature, .doc = meta_new_doc, .body = meta_new};

// ---------------------------------------------------------------------------------------------------------
// Strategy

constexpr const char* strategy_doc = R"(Abstract base class of every RAG strategy.

A strategy keeps its configuration (the values of its `uses()` slots and whatever its subclass stores),
builds its pipeline once through `_build_pipeline()`, caches it, and runs it synchronously (`run`) or
asynchronously (`arun`), exposes it as a tool (`as_tool`) or describes the class (`describe`). Every
configuration change drops the cached pipeline, so the next use builds afresh.

Attributes:
    __slots_schema__ (ClassVar[dict[str, type]]): Slot name to type hint, set by StrategyMeta.
    __slot_sentinels__ (ClassVar[dict[str, _UsesSentinel]]): Slot name to its `uses()` marker.
    _pipeline (Any): The cached pipeline, or None until built and after every configuration change.
    _slots (dict[str, Any]): Slot name to the current value, None while unset.
)";

constexpr const char* init_doc = "Start unbuilt, with every declared slot set to None.";

constexpr const char* getattr_doc = R"(Resolve `with_<slot>` builders missing from the class; refuse anything else.

Args:
    name (str): The attribute that ordinary lookup did not find.

Returns:
    Callable[[Any], Self]: The slot builder, bound to this strategy.

Raises:
    AttributeError: For every other missing attribute.
)";

constexpr const char* run_doc = R"(Run the strategy synchronously and return the final state.

Args:
    question (str): The user question.
    top_k (int, optional): The number of chunks to retrieve. Defaults to 5.
    **kwargs: `query_filter` goes into the initial state; `threshold` and every other keyword go into the
        run context.

Returns:
    dict[str, Any]: The final pipeline state, holding the "response".

Raises:
    SyncCallInEventLoopError: If called inside a running event loop; use `arun` there.
)";

constexpr const char* arun_doc = R"(Run the strategy asynchronously and return the final state.

Args:
    question (str): The user question.
    top_k (int, optional): The number of chunks to retrieve. Defaults to 5.
    **kwargs: `query_filter` goes into the initial state; `threshold` and every other keyword go into the
        run context, in the order given.

Returns:
    dict[str, Any]: The final pipeline state, holding the "response".
)";

constexpr const char* build_doc = R"(Build the pipeline on first use and return the cached one afterwards.

Returns:
    Any: The strategy's pipeline.

Raises:
    RAGNotImplementedError: If `_build_pipeline()` returns no pipeline.
)";

constexpr const char* as_tool_doc = R"(Expose the strategy's pipeline as a tool.

Args:
    name (str, optional): The tool name. Defaults to the strategy's class name.
    description (str, optional): The tool description. Defaults to the class documentation.

Returns:
    Any: The tool made by the pipeline.
)";

constexpr const char* describe_doc = R"(Describe the strategy class and its slots.

Returns:
    str: The class name, then one line per slot with its type and description.
)";

constexpr const char* build_pipeline_doc = R"(Build the strategy's pipeline over StrategyState.

Returns:
    Any: The pipeline.

Raises:
    RAGNotImplementedError: Always, in the base class.
)";

const Signature self_signature{{{"self"}}};
const Signature getattr_signature{{{"self"}, {"name", "str"}}, "Callable[[Any], Self]"};
const Signature run_signature{
    {{"self"}, {"question", "str"}, {"top_k", "int", 5}, {"kwargs", nullptr, {}, Kind::var_keyword}}, "dict[str, Any]"};
const Signature build_signature{{{"self"}}, "Any"};
const Signature as_tool_signature{{{"self"}, {"name", "str", ""}, {"description", "str", ""}}, "Any"};
const Signature describe_signature{{{"cls"}}, "str"};

Obj strategy_init(Args& a) {
    auto [self] = a.params<1>();
    self.set_attr("_pipeline"_id, Py_None);
    Obj slots = new_dict();
    self.set_attr("_slots"_id, slots.get());
    // Every declared slot, inherited ones included, starts as None in a per-instance dict. Each
    // slot property therefore reads None until its builder is called.
    Obj schema = type_of(self).attr("__slots_schema__"_id);
    for_each(schema.get(), [&](PyObject* slot_name) { check(PyObject_SetItem(slots.get(), slot_name, Py_None)); });
    return none();
}

const FunctionSpec init_spec{.name = "__init__", .signature = &self_signature, .doc = init_doc, .body = strategy_init};

// Python calls __getattr__ only after ordinary lookup has failed, so builders that StrategyMeta
// set on the class never reach here.
Obj strategy_getattr(Args& a) {
    auto [self, name] = a.params<2>();
    // The name must be a str that starts with "with_" (a prefix match), and the rest must be a
    // declared slot. For example, with_retriever looks up "retriever" in __slots_schema__.
    if (PyUnicode_Check(name.get()) &&
        PyUnicode_Tailmatch(name.get(), text("with_").get(), 0, PY_SSIZE_T_MAX, -1) == 1) {
        Obj cls = type_of(self);
        Obj slot = Obj::steal(PyUnicode_Substring(name.get(), 5, PY_SSIZE_T_MAX));
        if (check(PySequence_Contains(cls.attr("__slots_schema__"_id).get(), slot.get()))) {
            Obj builder = cls.attr_or_null(name.get());
            // A callable class attribute is bound to self through __get__, as ordinary method
            // lookup does. A missing or non-callable attribute falls through to the
            // AttributeError.
            if (builder && PyCallable_Check(builder.get())) return call_method(builder, "__get__"_id, {self, cls});
        }
    }
    Obj message = Obj::steal(
        PyUnicode_FromFormat("Strategy has no attribute %R. Check the attribute name and retry.", name.get()));
    // %R puts repr(name) into the message.
    raise(Obj::borrow(PyExc_AttributeError), {message});
}

const FunctionSpec getattr_spec{
    .name = "__getattr__", .signature = &getattr_signature, .doc = getattr_doc, .body = strategy_getattr};

Obj strategy_run(Args& a) {
    auto [self, question, top_k, kwargs] = a.params<4>();
    Obj loop_getter = a.global("asyncio"_g).attr("get_running_loop"_id);
    bool loop_running = true;
    try {
        call(loop_getter);
    } catch (Error& e) {
        // get_running_loop raises RuntimeError when no loop runs in this thread. Any other error
        // propagates unchanged.
        if (!e.matches(PyExc_RuntimeError)) throw;
        loop_running = false;
    }
    // Raised outside the handler above, so this RuntimeError is never mistaken for "no loop".
    if (loop_running) raise(a.global("SyncCallInEventLoopError"_g), {});
    // syncify wraps the bound arun, and the wrapper receives the same question, top_k and
    // keywords, so run and arun follow one path.
    Obj runner = call(a.global("syncify"_g), {self.attr("arun"_id)});
    return call_with(runner.get(), tuple({question, top_k}), kwargs);
}

const FunctionSpec run_spec{.name = "run", .signature = &run_signature, .doc = run_doc, .body = strategy_run};

// PyDict_Pop removes the key from kwargs and hands over its reference. An absent key gives None,
// so a missing query_filter or threshold becomes None.
Obj pop_keyword(const Obj& kwargs, PyObject* key) {
    PyObject* value = nullptr;
    check(PyDict_Pop(kwargs.get(), key, &value));
    return value ? Obj::steal(value) : none();
}

Coro strategy_arun(Args a) {
    auto [self, question, top_k, kwargs] = a.params<4>();
    // These two keywords are popped first so that the update below does not also copy them into
    // the context.
    Local query_filter = pop_keyword(kwargs, "query_filter"_id);
    Local threshold = pop_keyword(kwargs, "threshold"_id);
    // The initial state sets only user_query and query_filter; StrategyState's other fields keep
    // their defaults.
    Local state =
        call(a.global("StrategyState"_g), {}, Kwargs{"user_query"_kw(question), "query_filter"_kw(query_filter)});
    // The context starts with top_k and threshold, and the remaining keywords follow in the order
    // given. For example, arun(q, threshold=0.5, t=0) gives {top_k: 5, threshold: 0.5, t: 0}.
    Local context = dict({{"top_k"_id, top_k}, {"threshold"_id, threshold}});
    check(PyDict_Update(context.get(), kwargs.get()));
    // build() returns the cached pipeline, or builds it on the first call.
    Local pipeline = call_method(self, "build"_id);
    // invoke must return an awaitable. The coroutine suspends until it finishes and returns its
    // result, the final state.
    Local invoking = call_method(pipeline, "invoke"_id, {}, Kwargs{"initial_state"_kw(state), "context"_kw(context)});
    Local result = co_await std::move(invoking);
    co_return result;
}

const FunctionSpec arun_spec{.name = "arun", .signature = &run_signature, .doc = arun_doc, .coroutine = strategy_arun};

Obj strategy_build(Args& a) {
    auto [self] = a.params<1>();
    Obj cached = self.attr("_pipeline"_id);
    // Any cached value other than None is returned as it is. A configuration change must therefore
    // reset _pipeline to None to force a rebuild, as with_method does.
    if (!cached.is_none()) return cached;
    Obj pipeline = call_method(self, "_build_pipeline"_id);
    if (pipeline.is_none())
        raise_coded(a, "RAGNotImplementedError"_id,
                    "`_build_pipeline()` returned no pipeline. Return a Pipeline from `_build_pipeline()` and retry.");
    // The pipeline is stored before it is returned, and the return reads it back from the
    // attribute.
    self.set_attr("_pipeline"_id, pipeline.get());
    return self.attr("_pipeline"_id);
}

const FunctionSpec build_spec{.name = "build", .signature = &build_signature, .doc = build_doc, .body = strategy_build};

Obj strategy_as_tool(Args& a) {
    auto [self, name, description] = a.params<3>();
    Obj cls = type_of(self);
    Obj desc = description;
    // An empty or falsy description falls back to the class __doc__, or to "" when the class has
    // no docstring.
    if (!desc.truthy()) {
        Obj doc = cls.attr("__doc__"_id);
        desc = doc.truthy() ? doc : text("");
    }
    // build() runs before the name is chosen, so a failing build raises before any tool is made.
    // An empty name falls back to the class name.
    Obj pipeline = call_method(self, "build"_id);
    Obj tool_name = name.truthy() ? name : cls.attr("__name__"_id);
    return call_method(pipeline, "as_tool"_id, {}, Kwargs{"name"_kw(tool_name), "description"_kw(desc)});
}

const FunctionSpec as_tool_spec{
    .name = "as_tool", .signature = &as_tool_signature, .doc = as_tool_doc, .body = strategy_as_tool};

// A dict entry, or None: `mapping.get(key)` without the method call for plain dicts.
Obj get_or_none(const Obj& mapping, const Obj& key) {
    if (!PyDict_CheckExact(mapping.get())) return call_method(mapping, "get"_id, {key});
    Obj value = dict_get(mapping, key.get());
    return value ? value : none();
}

// A hint's `__name__` when it has one, otherwise its text. `A | B` unions have no name; telling so
// without the failed lookup spares an exception per slot.
Obj type_text(const Obj& hint) {
    const TypingObjects& typing = typing_objects();
    const bool nameless =
        typing.union_type && Py_TYPE(hint.get()) == reinterpret_cast<PyTypeObject*>(typing.union_type);
    Obj name = nameless ? Obj() : hint.attr_or_null("__name__"_id);
    return name ? formatted(name) : Obj::steal(PyObject_Str(hint.get()));
}

Obj strategy_describe(Args& a) {
    auto [cls] = a.params<1>();
    Obj schema = cls.attr("__slots_schema__"_id);
    Obj class_name = formatted(cls.attr("__name__"_id));
    // A class with no slots is described as its name followed by "(no slots)" on an indented
    // second line.
    if (!check(PyObject_IsTrue(schema.get())))
        return Obj::steal(PyUnicode_Concat(class_name.get(), "\n  (no slots)"_id));

    // The lines are gathered as pieces and joined once.
    Obj sentinels = cls.attr("__slot_sentinels__"_id);
    Obj parts = list({class_name});
    auto add = [&](PyObject* piece) { check(PyList_Append(parts.get(), piece)); };
    // Each slot adds a line "  name: type - description". For example, slot k with hint int and no
    // description gives "  k: int - Optional k of type int".
    auto describe_slot = [&](const Obj& key, const Obj& hint) {
        Obj slot_name = formatted(key);
        Obj type_str = type_text(hint);
        Obj marker = get_or_none(sentinels, key);
        // A slot with no marker in __slot_sentinels__, or whose marker's description is None, gets
        // the generated "Optional …" text.
        Obj description = marker.is_none() ? Obj() : marker.attr("description"_id);
        add("\n  "_id);
        add(slot_name.get());
        add(": "_id);
        add(type_str.get());
        add(" - "_id);
        if (description && !description.is_none()) {
            add(formatted(description).get());
        } else {
            add("Optional "_id);
            add(slot_name.get());
            add(" of type "_id);
            add(type_str.get());
        }
    };
    if (PyDict_CheckExact(schema.get())) {
        // A snapshot of the entries, so the loop is safe against any mutation by formatting code.
        Obj snapshot = Obj::steal(PyDict_Items(schema.get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(snapshot.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(snapshot.get(), i);
            describe_slot(Obj::borrow(PyTuple_GET_ITEM(item, 0)), Obj::borrow(PyTuple_GET_ITEM(item, 1)));
        }
    } else {
        // Other mappings are read through items(), copied into a list before the loop.
        Obj items = Obj::steal(PySequence_List(call_method(schema, "items"_id).get()));
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(items.get()); ++i) {
            PyObject* item = PyList_GET_ITEM(items.get(), i);
            describe_slot(Obj::steal(PySequence_GetItem(item, 0)), Obj::steal(PySequence_GetItem(item, 1)));
        }
    }
    // The separator is empty because each piece already carries its own newline and indentation.
    return Obj::steal(PyUnicode_Join(""_id, parts.get()));
}

const FunctionSpec describe_spec{
    .name = "describe", .signature = &describe_signature, .doc = describe_doc, .body = strategy_describe};

// The base hook always raises, so a subclass must supply a pipeline. It is also registered below
// as an abstract method.
Obj strategy_build_pipeline(Args& a) {
    raise_coded(a, "RAGNotImplementedError"_id,
                "`_build_pipeline()` is not implemented. Implement it in the strategy subclass and retry.");
}

const FunctionSpec build_pipeline_spec{.name = "_build_pipeline",
                                       .signature = &build_signature,
                                       .doc = build_pipeline_doc,
                                       .body = strategy_build_pipeline};

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    import_module(module, "asyncio");
    import_module(module, "types");
    from_import(module, "abc", {"ABC", "ABCMeta", "abstractmethod"});
    from_import(module, "collections.abc", {"Callable"});
    from_import(module, "typing",
                {"Any", "ClassVar", "Self", "Union", "cast", "get_args", "get_origin", "get_type_hints"});
    from_import(module, "orvo_core.concurrency", {"syncify"});
    from_import(module, "orvo_rag.core.state", {"StrategyState"});
    from_import(module, "orvo_rag.core.uses", {"_UsesSentinel"});
    from_import(module, "orvo_rag.exceptions", {"RAGNotImplementedError", "RAGTypeError", "SyncCallInEventLoopError"});

    // The typing objects must be loaded before any slot test or describe() call. This happens
    // before any function that reads them is published.
    load_typing_objects();
    set_global(module, "_check_slot_type", make_function(module, check_slot_type_spec));

    const Methods methods(module);
    // StrategyMeta derives from ABCMeta, so strategy classes keep abstract-method checks. Both
    // members are static, so meta_new receives the metaclass explicitly as mcs.
    Obj meta =
        make_class(module, {.name = "StrategyMeta",
                            .doc = meta_doc,
                            .bases = {module.attr("ABCMeta")},
                            .body = {methods.static_method(meta_new_spec), methods.static_method(generate_spec)}});
    set_global(module, "StrategyMeta", meta);

    // The annotations are strings, in keeping with the postponed annotations imported above.
    Obj class_annotations = dict({{"__slots_schema__", text("ClassVar[dict[str, type]]")},
                                  {"__slot_sentinels__", text("ClassVar[dict[str, '_UsesSentinel']]")}});
    // Strategy is created through StrategyMeta with only ABC as a base, so meta_new replaces the
    // empty tables from its body with new empty dicts of its own.
    set_global(module, "Strategy",
               make_class(module, {.name = "Strategy",
                                   .doc = strategy_doc,
                                   .bases = {module.attr("ABC")},
                                   .metaclass = meta.get(),
                                   .body = {{"__annotations__", class_annotations},
                                            {"__slots_schema__", new_dict()},
                                            {"__slot_sentinels__", new_dict()},
                                            methods.method(init_spec),
                                            methods.method(getattr_spec),
                                            methods.method(run_spec),
                                            methods.method(arun_spec),
                                            methods.method(build_spec),
                                            methods.method(as_tool_spec),
                                            methods.class_method(describe_spec),
                                            methods.abstract_method(build_pipeline_spec)}}));
}

}  // namespace orvo_rag::core::strategy
