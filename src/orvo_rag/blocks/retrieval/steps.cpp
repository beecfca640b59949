// Body of `orvo_rag.blocks.retrieval.steps`: `fuse`, the pipeline step that fuses chunk lists.
#include "orvo_rag/modules.h"
#include "runtime/function.h"

namespace orvo_rag::blocks::retrieval::steps {

using namespace rt;

namespace {

constexpr const char* module_doc = R"(Pipeline steps of the retrieval blocks.

References:
    NONE
)";

constexpr const char* fuse_doc = R"(Make a transform step that fuses the chunk lists under one state key.

The fusion choice is resolved at once, so a bad name or value fails before any pipeline exists.

Args:
    fn (str | Callable[[list[list[Chunk]]], list[Chunk]]): A registered fusion name ("rrf", "concat")
        or a fusion callable.
    input_state (str): The state key that holds the chunk lists.
    output_state (str): The state key that receives the fused chunks.
    name (str | None, optional): The step name. Defaults to None, which lets the pipeline name it.

Returns:
    StateOperatorStep: The transform step.

Raises:
    RAGValueError: If `fn` is a string that is not a registered fusion name.
    RAGTypeError: If `fn` is neither a string nor callable.
)";

const Signature fuse_op_signature{{{"data", "dict[str, Any]"}}, "list[Chunk]"};

// The step's operation; its closure is the pair (input_state, resolved_fn).
Obj fuse_op(Args& a) {
    // `data` is the state fragment the transform step hands over, and the single value read from
    // it is the one under `input_state`.
    auto [data] = a.params<1>();
    Obj bound = a.closure();
    // Closure slot 0 is `input_state`, the key read from `data`. A missing key raises from the
    // lookup itself.
    Obj chunk_lists = Obj::steal(PyObject_GetItem(data.get(), PyTuple_GET_ITEM(bound.get(), 0)));
    // Closure slot 1 is the resolved fusion function. Its return value is the step's output as it
    // stands.
    return call(PyTuple_GET_ITEM(bound.get(), 1), {chunk_lists});
}

// The qualname presents the operation as a function nested in `fuse`.
const FunctionSpec fuse_op_spec{
    .name = "_fuse_op", .qualname = "fuse.<locals>._fuse_op", .signature = &fuse_op_signature, .body = fuse_op};

const Signature fuse_signature{{{"fn", "str | Callable[[list[list[Chunk]]], list[Chunk]]"},
                                {"input_state", "str"},
                                {"output_state", "str"},
                                {"name", "str | None", none_default}},
                               "StateOperatorStep"};

// Resolves `fn` before making anything, so an unknown name or a non-callable raises when the step
// is declared. Every call makes a new operation with its own closure.
Obj fuse(Args& a) {
    auto [fn, input_state, output_state, name] = a.params<4>();
    Obj resolved_fn = call(a.global("resolve_fusion_fn"_g), {fn});
    // The closure tuple's order must match the indices `fuse_op` reads: slot 0 holds the key, slot
    // 1 the function.
    Obj operation = make_function_in(a, fuse_op_spec, {}, tuple({input_state, resolved_fn}));
    // The step reads exactly one state key. `name` is passed through even when it is None.
    return call(a.global("transform"_g), {},
                Kwargs{"operation"_kw(operation), "input_states"_kw(list({input_state})),
                       "output_state"_kw(output_state), "name"_kw(name)});
}

const FunctionSpec fuse_spec{.name = "fuse", .signature = &fuse_signature, .doc = fuse_doc, .body = fuse};

}  // namespace

void body(const Obj& module) {
    module.set_attr("__doc__", text(module_doc));
    from_import(module, "__future__", {"annotations"});
    from_import(module, "typing", {"TYPE_CHECKING", "Any"});
    from_import(module, "orvo_pipeline.steps", {"transform"});
    from_import(module, "orvo_rag.blocks.retrieval.utils", {"resolve_fusion_fn"});
    set_global(module, "fuse", make_function(module, fuse_spec));
}

}  // namespace orvo_rag::blocks::retrieval::steps
