// The Python face of C++ coroutines: send/throw/close, `__await__`, `am_send`, and delegation to awaitables.
#include "runtime/coroutine.h"

#include <structmember.h>

namespace rt {

namespace {

struct CoroObject {
    PyObject_HEAD
    Coro::handle frame;  // null once finished or closed
    PyObject* function;  // the coroutine function, for __name__ and __qualname__
    PyObject* weakrefs;
    bool started;
    bool running;
};

PyTypeObject* coro_type = nullptr;  // created once, deliberately never freed

CoroObject* as_coro(PyObject* o) {
    return reinterpret_cast<CoroObject*>(o);
}

// Destroys the frame with the error indicator clear: the locals' destructors may run Python code.
void destroy_frame(CoroObject* c) {
    if (!c->frame) return;
    Coro::handle frame = std::exchange(c->frame, {});
    PyObject* pending = PyErr_GetRaisedException();
    frame.destroy();
    PyErr_SetRaisedException(pending);
}

// The iterator behind `await value`, as the interpreter's GET_AWAITABLE finds it.
PyObject* awaitable_iterator(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || tp == coro_type) return Py_NewRef(o);
    if (tp->tp_as_async && tp->tp_as_async->am_await) {
        PyObject* it = tp->tp_as_async->am_await(o);
        if (!it) return nullptr;
        if (PyCoro_CheckExact(it)) {
            Py_DECREF(it);
            PyErr_SetString(PyExc_TypeError, "__await__() returned a coroutine");
            return nullptr;
        }
        if (!PyIter_Check(it)) {
            PyErr_Format(PyExc_TypeError, "__await__() returned non-iterator of type '%.100s'", Py_TYPE(it)->tp_name);
            Py_DECREF(it);
            return nullptr;
        }
        return it;
    }
    PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression", tp->tp_name);
    return nullptr;
}

// The value carried by a StopIteration that ends an awaitable.
Obj stop_iteration_value(const Error& e) {
    Obj value = Obj::borrow(e.exception()).attr_or_null("value"_id);
    return value ? value : none();
}

// Throws `error` into the awaited iterator, as `yield from` delegates a throw.
PySendResult throw_into_awaitable(const Obj& it, const Error& error, PyObject** out) {
    try {
        Obj method = it.attr_or_null("throw"_id);
        if (!method) return PYGEN_ERROR;  // the caller throws into the frame itself
        *out = call(method, {Obj::borrow(error.exception())}).release();
        return PYGEN_NEXT;
    } catch (Error& raised) {
        if (raised.matches(PyExc_StopIteration)) {
            *out = stop_iteration_value(raised).release();
            return PYGEN_RETURN;
        }
        raised.restore();
        return PYGEN_ERROR;
    }
}

void close_awaitable(const Obj& it) {
    Obj method = it.attr_or_null("close"_id);
    if (method) call(method);
}

// Collects how the frame ended: its `co_return` value, or the exception that left the body.
PySendResult finish(CoroObject* c, PyObject** out) {
    Coro::promise_type& p = c->frame.promise();
    PySendResult status = PYGEN_RETURN;
    if (p.failure) {
        status = PYGEN_ERROR;
        set_raised(p.failure);
        if (PyErr_ExceptionMatches(PyExc_StopIteration)) {
            // A StopIteration leaving a coroutine body would end the awaiting coroutine silently.
            Obj stop = Error().take();
            PyErr_SetString(PyExc_RuntimeError, "coroutine raised StopIteration");
            Obj runtime = Error().take();
            PyException_SetCause(runtime.get(), stop.new_ref());
            PyException_SetContext(runtime.get(), stop.release());
            PyErr_SetRaisedException(runtime.release());
        }
        *out = nullptr;
    } else {
        *out = p.result ? p.result.release() : Py_NewRef(Py_None);
    }
    PyObject* pending = PyErr_GetRaisedException();
    destroy_frame(c);
    PyErr_SetRaisedException(pending);
    return status;
}

// One step of the coroutine: hands `value` (or the thrown `error`) to whatever the frame awaits, and
// resumes the frame whenever that awaitable finishes, until something is yielded to the event loop
// or the frame ends.
PySendResult step(CoroObject* c, PyObject* value, std::optional<Error> error, PyObject** out) {
    Coro::promise_type& p = c->frame.promise();
    c->running = true;
    c->started = true;
    Obj to_send = Obj::borrow(value);
    for (;;) {
        if (p.awaiting) {
            PyObject* result = nullptr;
            PySendResult r;
            if (error) {
                r = throw_into_awaitable(p.awaiting, *error, &result);
                if (r == PYGEN_ERROR && !PyErr_Occurred()) {
                    // The awaitable cannot take a throw: the frame gets the error itself.
                    p.awaiting = Obj();
                    p.thrown.emplace(std::move(*error));
                    error.reset();
                    r = PYGEN_RETURN;
                    result = nullptr;
                }
            } else {
                r = PyIter_Send(p.awaiting.get(), to_send.get(), &result);
            }
            if (p.awaiting) {
                if (r == PYGEN_NEXT) {
                    c->running = false;
                    *out = result;
                    return PYGEN_NEXT;
                }
                p.awaiting = Obj();
                if (r == PYGEN_RETURN)
                    p.sent = Obj::steal(result);
                else
                    p.thrown.emplace();
            }
        } else if (error) {
            p.thrown.emplace(std::move(*error));
        }
        error.reset();
        c->frame.resume();
        if (c->frame.done()) {
            c->running = false;
            return finish(c, out);
        }
        to_send = none();
    }
}

PyObject* send_result_to_python(PySendResult r, PyObject* result) {
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_ERROR) return nullptr;
    // Return values leave as StopIteration(value), made by calling the class: a tuple handed to
    // PyErr_SetObject would be unpacked into several arguments.
    if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, result);
    Py_DECREF(result);
    if (stop) PyErr_SetRaisedException(stop);
    return nullptr;
}

bool refuse_step(CoroObject* c, PyObject* value) {
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return true;
    }
    if (!c->frame) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return true;
    }
    if (!c->started && value != Py_None) {
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
        return true;
    }
    return false;
}

PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** result) {
    CoroObject* c = as_coro(self);
    if (refuse_step(c, value)) {
        *result = nullptr;
        return PYGEN_ERROR;
    }
    return step(c, value, std::nullopt, result);
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    PyObject* result = nullptr;
    PySendResult r = coro_am_send(self, value, &result);
    return send_result_to_python(r, result);
}

PyObject* coro_iternext(PyObject* self) {
    return coro_send(self, Py_None);
}

// throw(value) or the deprecated throw(type[, value[, traceback]]) form.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    CoroObject* c = as_coro(self);
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        return nullptr;
    }
    PyObject* exc = nullptr;
    if (PyExceptionInstance_Check(args[0])) {
        if (nargs >= 2 && args[1] != Py_None) {
            PyErr_SetString(PyExc_TypeError, "instance exception may not have a separate value");
            return nullptr;
        }
        exc = Py_NewRef(args[0]);
    } else if (PyExceptionClass_Check(args[0])) {
        PyObject* v = nargs >= 2 ? args[1] : Py_None;
        exc = (v == Py_None) ? PyObject_CallNoArgs(args[0])
                             : (PyExceptionInstance_Check(v) ? Py_NewRef(v) : PyObject_CallOneArg(args[0], v));
        if (!exc) return nullptr;
    } else {
        PyErr_Format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(args[0])->tp_name);
        return nullptr;
    }
    if (nargs == 3 && args[2] != Py_None) {
        if (!PyTraceBack_Check(args[2])) {
            Py_DECREF(exc);
            PyErr_SetString(PyExc_TypeError, "throw() third argument must be a traceback object");
            return nullptr;
        }
        PyException_SetTraceback(exc, args[2]);
    }
    // A finished coroutine refuses a throw like a send: the host raises "cannot reuse" for both.
    if (refuse_step(c, Py_None)) {
        Py_DECREF(exc);
        return nullptr;
    }
    if (!c->started) {
        // Thrown into a coroutine that never ran: it raises at once and is finished.
        destroy_frame(c);
        PyErr_SetRaisedException(exc);
        return nullptr;
    }
    PyObject* result = nullptr;
    PySendResult r = step(c, Py_None, Error(exc), &result);
    return send_result_to_python(r, result);
}

PyObject* coro_close(PyObject* self, PyObject*) {
    CoroObject* c = as_coro(self);
    if (c->running) {
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
        return nullptr;
    }
    if (!c->frame || !c->started) {
        destroy_frame(c);
        Py_RETURN_NONE;
    }
    Coro::promise_type& p = c->frame.promise();
    std::optional<Error> error;
    if (p.awaiting) {
        try {
            close_awaitable(p.awaiting);
        } catch (Error& e) {
            error.emplace(std::move(e));
        }
        p.awaiting = Obj();
    }
    if (!error) {
        PyErr_SetNone(PyExc_GeneratorExit);
        error.emplace();
    }
    PyObject* result = nullptr;
    PySendResult r = step(c, Py_None, std::move(error), &result);
    if (r == PYGEN_NEXT) {
        Py_DECREF(result);
        destroy_frame(c);
        PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
        return nullptr;
    }
    if (r == PYGEN_RETURN) return result;
    if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

PyObject* coro_await(PyObject* self) {
    return Py_NewRef(self);
}

PyObject* coro_get_name(PyObject* self, void*) {
    return PyObject_GetAttrString(as_coro(self)->function, "__name__");
}

PyObject* coro_get_qualname(PyObject* self, void*) {
    return PyObject_GetAttrString(as_coro(self)->function, "__qualname__");
}

PyObject* coro_get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coro(self)->running);
}

PyObject* coro_get_await(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    PyObject* awaiting = c->frame ? c->frame.promise().awaiting.get() : nullptr;
    return Py_NewRef(awaiting ? awaiting : Py_None);
}

PyObject* coro_repr(PyObject* self) {
    PyObject* q = coro_get_qualname(self, nullptr);
    if (!q) return nullptr;
    PyObject* r = PyUnicode_FromFormat("<coroutine object %U at %p>", q, self);
    Py_DECREF(q);
    return r;
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(c->function);
    if (c->frame) {
        // The GC cannot see into a C++ frame; its arguments and what it awaits are its references.
        Coro::promise_type& p = c->frame.promise();
        if (p.args) {
            if (int rc = p.args->traverse(visit, arg)) return rc;
        }
        Py_VISIT(p.awaiting.get());
        Py_VISIT(p.sent.get());
        Py_VISIT(p.result.get());
    }
    return 0;
}

int coro_clear(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (!c->running) destroy_frame(c);
    return 0;
}

void coro_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    CoroObject* c = as_coro(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    destroy_frame(c);
    Py_CLEAR(c->function);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(coro_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iter, reinterpret_cast<void*>(coro_await)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(coro_dealloc)},
    {Py_tp_methods, coro_methods},
    {Py_tp_getset, coro_getset},
    {Py_tp_members, coro_members},
    {0, nullptr},
};

PyType_Spec coro_spec = {
    .name = RT_TYPE_MODULE ".coroutine",
    .basicsize = sizeof(CoroObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = coro_slots,
};

}  // namespace

bool Coro::promise_type::Awaiter::await_suspend(handle h) {
    promise = &h.promise();
    PyObject* it = awaitable_iterator(awaitable.get());
    if (!it) {
        not_awaitable.emplace();
        return false;  // resume at once; await_resume raises
    }
    promise->awaiting = Obj::steal(it);
    return true;
}

Obj Coro::promise_type::Awaiter::await_resume() {
    if (not_awaitable) throw Error(std::move(*not_awaitable));
    if (promise->thrown) {
        Error e(std::move(*promise->thrown));
        promise->thrown.reset();
        throw Error(std::move(e));
    }
    return std::exchange(promise->sent, Obj());
}

void init_coroutine_type() {
    if (coro_type) return;
    coro_type = make_type(coro_spec);
}

Obj start_coroutine(CoroBody body, Args args) {
    Obj function = args.function();
    Coro coro = body(std::move(args));
    auto* c = PyObject_GC_New(CoroObject, coro_type);
    if (!c) throw_error();
    c->frame = coro.release();
    c->function = function.new_ref();
    c->weakrefs = nullptr;
    c->started = false;
    c->running = false;
    Obj result = Obj::steal(reinterpret_cast<PyObject*>(c));
    PyObject_GC_Track(result.get());
    return result;
}

bool is_awaitable(const Obj& value) {
    PyObject* o = value.get();
    PyTypeObject* tp = Py_TYPE(o);
    if (PyCoro_CheckExact(o) || tp == coro_type) return true;
    return tp->tp_as_async && tp->tp_as_async->am_await;
}

}  // namespace rt
