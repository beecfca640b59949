// Body of `orvo_rag.core.uses`: the `uses()` marker that declares a strategy slot.
#include "orvo_rag/modules.h"
#include "runtime/classes.h"
#include "runtime/function.h"

namespace orvo_rag::core::uses {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Slot marker for declaring pluggable strategy components.

References:
    NONE
)";

constexpr const char* sentinel_doc = R"(Marker for an optional, pluggable strategy component (a slot).

Attributes:
    description (str | None): Human-readable description of the slot; None when none was given.
)";

constexpr const char* uses_doc = R"(Declare an optional, pluggable component of a strategy.

Use it as the class-body value of an annotated name of a Strategy subclass; the strategy metaclass
turns it into a `with_<slot>()` builder and a read-only property.

Args:
    description (str | None, optional): Human-readable description of the slot. Defaults to None.

Returns:
    _UsesSentinel: The marker that declares the slot.
)";

// `description` takes `none_default`, so both `_UsesSentinel()` and
// `_UsesSentinel(description=...)` work, and a marker made without one stores None; `self` comes
// first because this spec becomes a method.
const Signature init_signature{{{"self"}, {"description", nullptr, none_default}}};
const Signature self_only{{{"self"}}};
// Same optional `description` as `__init__` but without `self`, because `uses` is a module-level
// function that only forwards to the class.
const Signature uses_signature{{{"description", nullptr, none_default}}};

Obj sentinel_init(Args& a) {
    auto [self, description] = a.params<2>();
    // The value is stored on the instance under the one name the class lists in `__slots__`.
    self.set_attr("description"_id, description.get());
    return none();
}

const FunctionSpec init_spec{.name = "__init__", .signature = &init_signature, .body = sentinel_init};

Obj sentinel_repr(Args&) { return text("<uses sentinel>"); }

const FunctionSpec repr_spec{.name = "__repr__", .signature = &self_only, .body = sentinel_repr};

// A marker is false in a truth test, so code that looks for markers must test their class.
Obj sentinel_bool(Args&) { return boolean(false); }

const FunctionSpec bool_spec{.name = "__bool__", .signature = &self_only, .body = sentinel_bool};

Obj uses(Args& a) {
    auto [description] = a.params<1>();
    // The class is looked up in the module's globals on every call, so `uses()` works only after
    // `body` has published `_UsesSentinel`. The description is passed by keyword to match
    // `init_signature`: `uses("ranker")` yields a marker whose `description` is "ranker", and
    // `uses()` yields one whose `description` is None.
    return call(a.global("_UsesSentinel"_g), {}, Kwargs{"description"_kw(description)});
}

const FunctionSpec uses_spec{.name = "uses", .signature = &uses_signature, .doc = uses_doc, .body = uses};

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    // Annotations here are evaluated objects, not text.
    Obj str_type = Obj::borrow(reinterpret_cast<PyObject*>(&PyUnicode_Type));
    Obj bool_type = Obj::borrow(reinterpret_cast<PyObject*>(&PyBool_Type));
    // `PyNumber_Or` is the C form of the `|` operator, so this builds the same `str | None` union
    // object that the written annotation would evaluate to.
    Obj optional_str = Obj::steal(PyNumber_Or(str_type.get(), Py_None));

    // Each spec becomes a member bound to this module, and its `__annotations__` is set to the
    // evaluated types. The members must exist before `make_class`, because they go into the class
    // body.
    const Methods methods(module);
    Member init = methods.method(init_spec);
    set_annotations(init.value, dict({{"description", optional_str}}));
    Member repr = methods.method(repr_spec);
    set_annotations(repr.value, dict({{"return", str_type}}));
    Member truth = methods.method(bool_spec);
    set_annotations(truth.value, dict({{"return", bool_type}}));

    Obj sentinel = make_class(module, {.name = "_UsesSentinel",
                                       .doc = sentinel_doc,
                                       .body = {{"__slots__", tuple({text("description")})}, init, repr, truth}});
    // This must run before any `uses()` call, since `uses` finds the class by this global name.
    set_global(module, "_UsesSentinel", sentinel);

    Obj uses_fn = make_function(module, uses_spec);
    // The return annotation is the class object itself rather than its name, which is why it can
    // only be set after `make_class`.
    set_annotations(uses_fn, dict({{"description", optional_str}, {"return", sentinel}}));
    set_global(module, "uses", uses_fn);
}

}  // namespace orvo_rag::core::uses
