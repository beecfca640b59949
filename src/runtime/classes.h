// Creating classes from C++ the way a class statement does: by calling the metaclass with a namespace.
#pragma once

#include "runtime/py.h"

#include <string_view>
#include <vector>

namespace rt {

class Args;

// One entry of a class body, in the order the body defines it.
struct Member {
    const char* name;
    Obj value;
};

struct ClassDef {
    const char* name;
    const char* qualname = nullptr;  // defaults to name
    const char* doc = nullptr;       // the class documentation string, or none
    std::vector<Obj> bases = {};     // empty means (object,)
    PyObject* metaclass = nullptr;   // explicit `metaclass=`; otherwise the bases decide
    std::vector<Member> body = {};   // definitions in order (`__annotations__` may be one of them)
    std::vector<KwArg> keywords = {};  // further class keywords (`abstract=True`, `total=False`, ...)
};

// Runs the class statement for `def` in module `module`: the most derived metaclass of the bases,
// its `__prepare__`, the namespace filled in order (`__module__`, `__qualname__`, `__doc__`, then the
// body), then the metaclass call with the class keywords. Native functions in the body learn their class
// (what `super()` needs).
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
