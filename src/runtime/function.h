// Native functions that look like Python functions: one callable type, one declarative parameter list.
//
// A parameter list (`Signature`) is declared once, next to the C++ body, and drives both the argument
// binder and `inspect.signature`. The function object keeps its metadata as CPython's function does, in
// fields behind descriptors that check assignments with the host's messages (`__name__`, `__qualname__`,
// `__module__`, `__doc__`, `__defaults__`, `__kwdefaults__`, `__annotations__`, `__type_params__`,
// `__globals__`); its `__dict__` holds only what users add (`abstractmethod`, `markcoroutinefunction`), so
// `functools.wraps` copies what it copies from a `def`. It binds as a method through `__get__` like a `def`.
#pragma once

#include "runtime/py.h"

#include <new>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

namespace rt {

class Coro;

// In the order a parameter list declares them.
enum class Kind { positional_or_keyword, keyword_only, var_keyword };

// A default value, declared as a literal: `5`, `1.0`, `""`, `none_default`, `true`; or `object_default`,
// which takes the next object of the `defaults` list given at creation (enum members, tuples and the like).
struct Default {
    enum class Tag { absent, none, integer, floating, text, boolean, object } tag = Tag::absent;
    long long integer_value = 0;
    double float_value = 0;
    const char* text_value = nullptr;
    constexpr Default() = default;
    constexpr Default(int v) : tag(Tag::integer), integer_value(v) {}
    constexpr Default(double v) : tag(Tag::floating), float_value(v) {}
    constexpr Default(const char* v) : tag(Tag::text), text_value(v) {}
    constexpr Default(bool v) : tag(Tag::boolean), integer_value(v) {}
    constexpr explicit Default(Tag t) : tag(t) {}
};
inline constexpr Default none_default{Default::Tag::none};
inline constexpr Default object_default{Default::Tag::object};

struct Param {
    const char* name;
    const char* annotation = nullptr;  // stored text, or nullptr for none
    Default default_value = {};
    Kind kind = Kind::positional_or_keyword;
};

struct Signature {
    std::vector<Param> params;
    const char* returns = nullptr;  // stored text of the return annotation, or nullptr
};

// A module global read from C++ at call time: `a.global("StrategyState"_g)` reads as LOAD_GLOBAL does and
// costs about what it costs. Each distinct name gets a small index once, its place in the cache table that
// the functions of one module share (see `Args::global`).
struct GlobalName {
    PyObject* name;
    std::size_t index;
};
std::size_t new_global_index();
template <FixedName S>
GlobalName operator""_g() {
    static const GlobalName global{interned<S>(), new_global_index()};
    return global;
}

// The most parameters a native function may declare; the bound arguments live inline, so a call
// allocates nothing for them.
inline constexpr std::size_t max_params = 16;

// The arguments of one call, bound to the signature's parameters in order. Owned references, so a
// coroutine body can keep them in its frame across suspensions. Only the bound slots are constructed.
class Args {
public:
    Args() = default;
    Args(Args&& other) noexcept : size_(other.size_), function_(std::move(other.function_)) {
        for (std::size_t i = 0; i < size_; ++i) new (&slot(i)) Obj(std::move(other.slot(i)));
        other.clear();
    }
    Args(const Args&) = delete;
    Args& operator=(const Args&) = delete;
    ~Args() { clear(); }

    // The parameters by name, read once at the top of a body, in the signature's order:
    //     auto [self, question, top_k] = a.params<3>();
    // Each name is a reference to the bound argument, valid as long as the `Args` (in a coroutine, its frame).
    // The count must be the signature's: a body that names too few or too many fails loudly.
    template <std::size_t N>
    auto params() const {
        if (N != size_) wrong_param_count(N);
        return [this]<std::size_t... I>(std::index_sequence<I...>) {
            return std::tuple<ParamRef<I>...>(slot(I)...);
        }(std::make_index_sequence<N>{});
    }
    std::size_t size() const { return size_; }
    // The first argument of a method (`self`, `cls` or `mcs`): what `super()` binds its proxy to.
    const Obj& first() const { return slot(0); }
    // The function being called: gives the body its closure, its class and its module globals.
    const Obj& function() const { return function_; }
    // A module global of the function, looked up at call time as Python code would (NameError if missing).
    // A name written at the call site is read through its cache entry, `a.global("StrategyState"_g)`; the
    // uncached `PyObject*` form is for a name that arrives as data, on a cold path (the error class a shared
    // raising helper is asked for).
    Obj global(GlobalName name) const;
    Obj global(PyObject* name) const;
    // The module globals of the function (its `__globals__`).
    Obj globals() const;
    // The closure value attached at creation.
    Obj closure() const;
    // The class the function was defined in (set when the class was created), for super() calls.
    Obj owner() const;

    // Visits every held reference, for the GC of a coroutine whose frame holds these arguments.
    int traverse(visitproc visit, void* arg) const;

private:
    friend struct FunctionAccess;
    template <std::size_t>
    using ParamRef = const Obj&;
    [[noreturn]] void wrong_param_count(std::size_t named) const;
    Obj& slot(std::size_t i) { return std::launder(reinterpret_cast<Obj*>(storage_))[i]; }
    const Obj& slot(std::size_t i) const { return std::launder(reinterpret_cast<const Obj*>(storage_))[i]; }
    void resize(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) new (&slot(i)) Obj();
        size_ = n;
    }
    void clear() {
        for (std::size_t i = size_; i > 0; --i) slot(i - 1).~Obj();
        size_ = 0;
    }

    alignas(Obj) unsigned char storage_[sizeof(Obj) * max_params];
    std::size_t size_ = 0;
    Obj function_;
};

// The binder's access to an `Args` under construction.
struct FunctionAccess {
    static void resize(Args& a, std::size_t n) { a.resize(n); }
    static Obj& function(Args& a) { return a.function_; }
    static Obj& slot(Args& a, std::size_t i) { return a.slot(i); }
    // Binds the next parameter to a new reference to `value`.
    static void append(Args& a, PyObject* value) {
        new (&a.slot(a.size_)) Obj(Obj::borrow(value));
        ++a.size_;
    }
};

using PlainBody = Obj (*)(Args&);
using CoroBody = Coro (*)(Args);

struct FunctionSpec {
    const char* name;
    const char* qualname = nullptr;  // defaults to name
    const Signature* signature;
    const char* doc = nullptr;
    PlainBody body = nullptr;
    CoroBody coroutine = nullptr;  // set instead of body for `async def`
};

// Creates a function of module `module` (its `__module__` and `__globals__` come from it).
// `defaults` feeds the parameters declared with `object_default`, in order; `closure` is any object the
// body reads back with `Args::closure()`. The `FunctionSpec` and its `Signature` are read only here, so they
// may be temporaries or locals of a module body: the function copies what it needs.
Obj make_function(const Obj& module, const FunctionSpec& spec, std::initializer_list<Obj> defaults = {},
                  const Obj& closure = {});

// Creates a function in the same module as the function being called (a function made at run time, as a
// nested `def` would be).
Obj make_function_in(const Args& caller, const FunctionSpec& spec, std::initializer_list<Obj> defaults = {},
                     const Obj& closure = {});

// Replaces the annotations of a native function (used where a module evaluates its annotations to real objects).
void set_annotations(const Obj& function, const Obj& annotations);
// The current `__name__` and `__qualname__` of native function `f`.
Obj function_name(PyObject* f);
Obj function_qualname(PyObject* f);
// Tells a native function which class holds it (what a `__class__` cell does for `super()`).
void set_owner(const Obj& function, const Obj& cls);
bool is_native_function(PyObject* o);
// Whether `o` is a native function made from `spec`, or from any `FunctionSpec` with the same body (a C++
// caller can then run the body directly).
bool is_function_of(PyObject* o, const FunctionSpec& spec);

// Sets up the function and coroutine types; idempotent.
void init_function_types();

}  // namespace rt
