// Walking a Python iterable from C++ with the semantics of a `for` loop over it.
#pragma once

#include "runtime/py.h"

namespace rt {

// `for item in iterable: visit(item)`. Exact lists are walked by index, re-reading their length at every
// step as the list iterator does, so a list changed while it is read behaves as under a Python loop; each
// item is held while it is visited, since the visit may run Python code that drops it from the list.
// Everything else (list subclasses included, which may override `__iter__`) goes through `iter()`.
template <class Visit>
void for_each(PyObject* iterable, Visit&& visit) {
    if (PyList_CheckExact(iterable)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
            Obj item = Obj::borrow(PyList_GET_ITEM(iterable, i));
            visit(item.get());
        }
        return;
    }
    Obj iterator = Obj::steal(PyObject_GetIter(iterable));
    while (PyObject* next = PyIter_Next(iterator.get())) {
        Obj item = Obj::steal(next);
        visit(item.get());
    }
    if (PyErr_Occurred()) throw_error();
}

}  // namespace rt
