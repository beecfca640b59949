// Body of `orvo_rag.core.composite_strategy`: strategies composed from branches, validated before composing.
#include "orvo_rag/errors.h"
#include "orvo_rag/modules.h"
#include "runtime/classes.h"

namespace orvo_rag::core::composite_strategy {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Composite strategies: one pipeline composed from several branches.

References:
    NONE
)";

constexpr const char* composite_doc = R"(Abstract base of strategies composed from several branches.

A composite strategy builds in two sealed steps: `_validate_branches()` checks that the registered
branches can be composed, then `_build_composite_pipeline()` composes them. Subclasses implement both
hooks and must not override `_build_pipeline()`; a class body that does is refused when the class is
defined.
)";

constexpr const char* init_subclass_doc = R"(Refuse subclasses that override the sealed `_build_pipeline()`.

Args:
    **kwargs (Any): Class keywords, passed on to the next `__init_subclass__`.

Raises:
    RAGTypeError: If the new class's own body defines `_build_pipeline`.
)";

constexpr const char* validate_doc = R"(Check that the registered branches can be composed into one pipeline.

All branches must share compatible pipeline state contracts.

Raises:
    BaseRAGError: One of the package's coded errors when the branches cannot be composed.
)";

constexpr const char* compose_doc = R"(Combine the branches into one pipeline, nesting them as subgraph steps.

Returns:
    Pipeline: The composed pipeline, whose state type is StrategyState.
)";

constexpr const char* build_pipeline_doc = R"(Validate the branches, then compose them.

Returns:
    Pipeline: Whatever `_build_composite_pipeline()` returns.
)";

// The var_keyword parameter collects class keywords, which init_subclass forwards unchanged to the
// parent's __init_subclass__.
const Signature init_subclass_signature{{{"cls"}, {"kwargs", "Any", {}, Kind::var_keyword}}, "None"};
const Signature validate_signature{{{"self"}}, "None"};
const Signature pipeline_hook_signature{{{"self"}}, "'Pipeline'"};

Obj init_subclass(Args& a) {
    auto [cls, kwargs] = a.params<2>();
    // The parent hook runs first. It therefore also runs for a class that the check below then
    // refuses.
    call_with(super(a).attr("__init_subclass__"_id).get(), Obj(), kwargs);
    // Only the class's own namespace counts, whatever the value: an inherited hook is not refused.
    if (check(PySequence_Contains(cls.attr("__dict__"_id).get(), text("_build_pipeline").get())))
        raise_coded(a, "RAGTypeError"_id,
                    "A composite strategy must not override `_build_pipeline()`. Remove the override and use the "
                    "composite strategy's own pipeline hook instead.");
    // A class passes when `_build_pipeline` is not a key of its own __dict__, even if a base
    // defines one.
    return none();
}

const FunctionSpec init_subclass_spec{.name = "__init_subclass__",
                                      .signature = &init_subclass_signature,
                                      .doc = init_subclass_doc,
                                      .body = init_subclass};

// Shared body of both abstract hooks. It ignores self and raises RAGNotImplementedError with no
// arguments, so a subclass that leaves a hook to the base fails when the hook is called.
Obj unimplemented_hook(Args& a) {
    [[maybe_unused]] auto [self] = a.params<1>();
    raise(a.global("RAGNotImplementedError"_g), {});
}

const FunctionSpec validate_spec{
    .name = "_validate_branches", .signature = &validate_signature, .doc = validate_doc, .body = unimplemented_hook};
const FunctionSpec compose_spec{.name = "_build_composite_pipeline",
                                .signature = &pipeline_hook_signature,
                                .doc = compose_doc,
                                .body = unimplemented_hook};

// The order is fixed: validation runs first, and if _validate_branches raises,
// _build_composite_pipeline is never called. The composed result is returned as it is;
// Strategy.build refuses a None result.
Obj build_pipeline(Args& a) {
    auto [self] = a.params<1>();
    call_method(self, "_validate_branches"_id);
    return call_method(self, "_build_composite_pipeline"_id);
}

const FunctionSpec build_pipeline_spec{.name = "_build_pipeline",
                                       .signature = &pipeline_hook_signature,
                                       .doc = build_pipeline_doc,
                                       .body = build_pipeline};

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    // With postponed annotations, the '\'Pipeline\'' return hint in pipeline_hook_signature stays
    // a plain string.
    from_import(module, "__future__", {"annotations"});
    from_import(module, "abc", {"abstractmethod"});
    from_import(module, "typing", {"TYPE_CHECKING", "Any"});
    from_import(module, "orvo_rag.core.strategy", {"Strategy"});
    from_import(module, "orvo_rag.exceptions", {"RAGNotImplementedError", "RAGTypeError"});

    // Methods turns each FunctionSpec into a class member: a class method for __init_subclass__,
    // abstract methods for the two hooks, and a plain method for the sealed _build_pipeline.
    const Methods methods(module);
    // Deriving from Strategy gives CompositeStrategy the StrategyMeta metaclass and the cached
    // build(), which calls the sealed _build_pipeline below.
    set_global(
        module, "CompositeStrategy",
        make_class(module, {.name = "CompositeStrategy",
                            .doc = composite_doc,
                            .bases = {module.attr("Strategy")},
                            .body = {methods.class_method(init_subclass_spec), methods.abstract_method(validate_spec),
                                     methods.abstract_method(compose_spec), methods.method(build_pipeline_spec)}}));
}

}  // namespace orvo_rag::core::composite_strategy
