// The class statement, done from C++: metaclass selection, __prepare__, the namespace and the call.
#include "runtime/classes.h"

#include "runtime/host.h"

#include <string>

namespace rt {

namespace {

// The most derived metaclass among the explicit one and the bases' types, as the class statement picks it.
Obj select_metaclass(PyObject* explicit_meta, const Obj& bases) {
    // Without an explicit metaclass, the search starts from the first base's type, or from type
    // itself when there are no bases. For example, bases (A,) with type(A) M make M the first
    // candidate.
    PyObject* winner = explicit_meta;
    if (!winner)
        winner = PyTuple_GET_SIZE(bases.get()) ? reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases.get(), 0)))
                                               : reinterpret_cast<PyObject*>(&PyType_Type);
    if (!PyType_Check(winner)) return Obj::borrow(winner);  // a callable metaclass is used as it is
    // Each base's metaclass must be comparable with the current winner, and the winner moves down
    // to the more derived one. With bases of types M and N, where N subclasses M, the result is N
    // in either base order.
    for (Py_ssize_t i = 0; i < PyTuple_GET_SIZE(bases.get()); ++i) {
        PyObject* base_meta = reinterpret_cast<PyObject*>(Py_TYPE(PyTuple_GET_ITEM(bases.get(), i)));
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(winner), reinterpret_cast<PyTypeObject*>(base_meta)))
            continue;
        if (PyType_IsSubtype(reinterpret_cast<PyTypeObject*>(base_meta), reinterpret_cast<PyTypeObject*>(winner))) {
            winner = base_meta;
            continue;
        }
        raise(PyExc_TypeError,
              "metaclass conflict: the metaclass of a derived class must be a (non-strict) subclass of the "
              "metaclasses of all its bases");
    }
    return Obj::borrow(winner);
}

// No keywords give an empty Obj rather than an empty dict. Both __prepare__ and the metaclass call
// below then get that same empty Obj.
Obj keywords_dict(const std::vector<KwArg>& keywords) {
    if (keywords.empty()) return Obj();
    Obj d = new_dict();
    for (const KwArg& kw : keywords) dict_set(d, kw.name, kw.value);
    return d;
}

// Calls `visit` with each native function of one class-body entry: a function, or the functions inside a
// staticmethod, classmethod or property.
template <class Visit>
void each_function(const Obj& value, Visit&& visit) {
    if (is_native_function(value.get())) {
        // The recursion ends here. Entries of any other kind, including None accessors of a
        // property, fall through every branch and are skipped.
        visit(value);
    } else if (PyObject_TypeCheck(value.get(), &PyStaticMethod_Type) ||
               PyObject_TypeCheck(value.get(), &PyClassMethod_Type)) {
        each_function(value.attr("__func__"_id), visit);
    } else if (PyObject_TypeCheck(value.get(), &PyProperty_Type)) {
        // A property's getter, setter and deleter are each walked, so each native function among
        // them gets the qualname and owner.
        for (PyObject* accessor : {"fget"_id, "fset"_id, "fdel"_id}) each_function(value.attr(accessor), visit);
    }
}

}  // namespace

Obj make_class(const Obj& module, const ClassDef& def) {
    Obj bases = Obj::steal(PyTuple_New(static_cast<Py_ssize_t>(def.bases.size())));
    // PyTuple_SET_ITEM steals a reference, so each base gets a new one for the tuple to own.
    for (std::size_t i = 0; i < def.bases.size(); ++i) PyTuple_SET_ITEM(bases.get(), i, def.bases[i].new_ref());
    Obj meta = select_metaclass(def.metaclass, bases);
    Obj kwargs = keywords_dict(def.keywords);
    Obj name = text(def.name);

    Obj ns;
    Obj prepare = meta.attr_or_null("__prepare__"_id);
    if (prepare) {
        // __prepare__ receives the name and bases plus the same class keywords that the metaclass
        // call gets later.
        ns = call_with(prepare.get(), tuple({name, bases}), kwargs);
    } else {
        ns = new_dict();
    }
    // PyObject_SetItem rather than a dict call, because __prepare__ may return any mapping. A
    // failed store is raised through check.
    auto put = [&](const char* key, const Obj& value) {
        check(PyObject_SetItem(ns.get(), text(key).get(), value.get()));
    };
    // For example, a ClassDef named "Block" with no qualname gives its method "__init__" the
    // qualname "Block.__init__".
    const std::string qualname = def.qualname ? def.qualname : def.name;
    put("__module__", module.attr("__name__"_id));
    put("__qualname__", text(qualname));
    if (def.doc) put("__doc__", text(def.doc));
    for (const Member& m : def.body) {
        if (m.is_method) {
            Obj method_qualname = text(qualname + "." + m.name);
            // Qualnames are set before the entries enter the namespace, so the metaclass already
            // sees them final.
            each_function(m.value, [&](const Obj& f) { f.set_attr("__qualname__"_id, method_qualname.get()); });
        }
        put(m.name, m.value);
    }

    Obj cls = call_with(meta.get(), tuple({name, bases, ns}), kwargs);
    // Owners can only be set once the metaclass has returned the class. Every body entry is walked
    // here, not only those marked is_method.
    for (const Member& m : def.body) each_function(m.value, [&](const Obj& f) { set_owner(f, cls); });
    return cls;
}

Member Methods::method(const FunctionSpec& spec, std::initializer_list<Obj> defaults, const Obj& closure) const {
    // The true flag makes make_class give this function its "<class qualname>.<name>" qualname.
    return {spec.name, make_function(module_, spec, defaults, closure), true};
}

Member Methods::static_method(const FunctionSpec& spec) const {
    return {spec.name, rt::static_method(make_function(module_, spec)), true};
}

Member Methods::class_method(const FunctionSpec& spec) const {
    return {spec.name, rt::class_method(make_function(module_, spec)), true};
}

Member Methods::abstract_method(const FunctionSpec& spec) const {
    return {spec.name, rt::abstract_method(make_function(module_, spec)), true};
}

Obj super(const Args& method) {
    // This is two-argument super: the class that owns the method, and the method's first argument.
    return call(reinterpret_cast<PyObject*>(&PySuper_Type), {method.owner(), method.first()});
}

Obj static_method(const Obj& function) { return Obj::steal(PyStaticMethod_New(function.get())); }

Obj class_method(const Obj& function) { return Obj::steal(PyClassMethod_New(function.get())); }

Obj property(const Obj& getter) { return call(reinterpret_cast<PyObject*>(&PyProperty_Type), {getter}); }

// Unlike the wrappers above, this one calls a callable held by host() rather than a C API
// function.
Obj abstract_method(const Obj& function) { return call(host().abstractmethod, {function}); }

}  // namespace rt
