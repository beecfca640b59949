// Creating classes from C++ the way a class statement does: by calling the metaclass with a namespace.
#pragma once

#include "runtime/function.h"
#include "runtime/py.h"

#include <vector>

namespace rt {

// One entry of a class body, in the order the body defines it.
struct Member {
    const char* name;
    Obj value;
    bool is_method = false;  // a function defined in the body: its qualname is "<class qualname>.<name>"
};

struct ClassDef {
    const char* name;
    const char* qualname = nullptr;    // defaults to name
    const char* doc = nullptr;         // the class documentation string, or none
    std::vector<Obj> bases = {};       // empty means (object,)
    PyObject* metaclass = nullptr;     // explicit `metaclass=`; otherwise the bases decide
    std::vector<Member> body = {};     // definitions in order (`__annotations__` may be one of them)
    std::vector<KwArg> keywords = {};  // further class keywords (`abstract=True`, `total=False`, ...)
};

// The methods of the classes a module body builds, each named once, by its FunctionSpec: that name is the
// method's key in the class body and its `__name__`, and the class gives it the qualname
// "<class qualname>.<name>", as a `def` in a class statement gets.
//
//     const Methods methods(module);
//     make_class(module, {.name = "Block", .body = {methods.method(init_spec), methods.static_method(check_spec)}});
class Methods {
public:
    explicit Methods(const Obj& module) : module_(module) {}

    // `defaults` and `closure` as for `make_function`.
    Member method(const FunctionSpec& spec, std::initializer_list<Obj> defaults = {}, const Obj& closure = {}) const;
    Member static_method(const FunctionSpec& spec) const;
    Member class_method(const FunctionSpec& spec) const;
    Member abstract_method(const FunctionSpec& spec) const;

private:
    const Obj& module_;
};

// Runs the class statement for `def` in module `module`: the most derived metaclass of the bases,
// its `__prepare__`, the namespace filled in order (`__module__`, `__qualname__`, `__doc__`, then the
// body, its methods already given their qualnames), then the metaclass call with the class keywords. Native
// functions in the body learn their class (what `super()` needs).
Obj make_class(const Obj& module, const ClassDef& def);

// `super()` in the body of a method: the proxy of the class that defines the method, bound to the method's
// first argument (`self`, `cls` or `mcs`).
Obj super(const Args& method);

// Wrappers that a class body applies to functions.
Obj static_method(const Obj& function);
Obj class_method(const Obj& function);
Obj property(const Obj& getter);
Obj abstract_method(const Obj& function);

}  // namespace rt
