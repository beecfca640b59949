// The Python face of C++ coroutines: send/throw/close, `__await__`, `am_send`, and delegation to awaitables.
#include "runtime/coroutine.h"

#include "runtime/host.h"

#include <structmember.h>

#include <iterator>

namespace rt {

[[gnu::tls_model("initial-exec")]] constinit thread_local Coro::promise_type* running_frame = nullptr;

namespace {

struct CoroObject {
    PyObject_HEAD
    Coro::handle frame;  // null once finished or closed
    PyObject* name;      // `__name__` and `__qualname__`: the function's when the call made the coroutine,
    PyObject* qualname;  // and the coroutine's own from then on, as the host's coroutines keep them
    PyObject* weakrefs;
    bool started;
    bool running;
};

PyTypeObject* coro_type = nullptr;  // created once, deliberately never freed

CoroObject* as_coro(PyObject* o) { return reinterpret_cast<CoroObject*>(o); }

// Destroys the frame; the error indicator must be clear, since the locals' destructors may run Python code.
// The coroutine no longer points at the frame while it goes, so that code sees a finished coroutine.
void destroy_frame(CoroObject* c) {
    if (c->frame) std::exchange(c->frame, {}).destroy();
}

// The same where an exception may be pending (deallocation, the GC).
void destroy_frame_keeping_error(CoroObject* c) {
    if (!c->frame) return;
    ErrorSetAside pending;
    destroy_frame(c);
}

bool is_iterable_coroutine(PyObject* o) {
    if (!PyGen_CheckExact(o)) return false;
    auto* code = PyGen_GetCode(reinterpret_cast<PyGenObject*>(o));
    const bool flagged = code->co_flags & CO_ITERABLE_COROUTINE;
    Py_DECREF(code);
    return flagged;
}

// Suspended on an awaitable, and not running: while the frame or what it awaits runs, the host's own
// coroutines report themselves running, not suspended, and show nothing in `cr_await`.
bool is_suspended(const CoroObject* c) { return !c->running && c->frame && c->frame.promise().awaiting; }

// The getter behind the host coroutine's `cr_await`, found once in its type: what it awaits, read without an
// attribute lookup by name on every await.
getter host_coroutine_await() {
    static const getter get = [] {
        PyObject* dict = PyType_GetDict(&PyCoro_Type);
        PyObject* descr = PyDict_GetItemWithError(dict, "cr_await"_id);
        Py_DECREF(dict);  // the type keeps its dict, and the dict the descriptor, for good
        return reinterpret_cast<PyGetSetDescrObject*>(descr)->d_getset->get;
    }();
    return get;
}

// Whether `await` may drive the coroutine `o`: not while another awaiter drives it (the second would steal
// its steps), which the host refuses too. False with the error set.
bool may_be_awaited(PyObject* o) {
    bool awaited = false;
    if (Py_TYPE(o) == coro_type) {
        awaited = is_suspended(as_coro(o));
    } else if (PyCoro_CheckExact(o)) {
        PyObject* inner = host_coroutine_await()(o, nullptr);
        if (!inner) return false;
        awaited = inner != Py_None;
        Py_DECREF(inner);
    }
    if (awaited) PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
    return !awaited;
}

// What `await` drives as it is, with no `__await__`: the host's coroutines, ours, and generator-based ones.
bool is_coroutine(PyObject* o) { return PyCoro_CheckExact(o) || Py_TYPE(o) == coro_type || is_iterable_coroutine(o); }

// The iterator behind `await value`, as the interpreter's GET_AWAITABLE finds it.
PyObject* awaitable_iterator(PyObject* o) {
    PyTypeObject* tp = Py_TYPE(o);
    if (is_coroutine(o)) return may_be_awaited(o) ? Py_NewRef(o) : nullptr;
    if (tp->tp_as_async && tp->tp_as_async->am_await) {
        PyObject* it = tp->tp_as_async->am_await(o);
        if (!it) return nullptr;
        if (PyCoro_CheckExact(it) || is_iterable_coroutine(it)) {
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

// The value carried by a StopIteration, read from the exception itself as the host reads it.
Obj stop_iteration_value(PyObject* stop) {
    PyObject* value = reinterpret_cast<PyStopIterationObject*>(stop)->value;
    return Obj::borrow(value ? value : Py_None);
}

void close_awaitable(const Obj& it) {
    Obj method = it.attr_or_null("close"_id);
    if (method) call(method);
}

// The arguments of `throw()` as given: an awaited iterator gets them as they are, as the host delegates a
// throw, and only what reaches the frame itself is made into one exception (`thrown_exception`).
struct ThrowArgs {
    PyObject* const* args;
    Py_ssize_t nargs;
};

[[gnu::cold]] [[gnu::noinline]] PyObject* refuse_throw(const char* message, PyObject* given = nullptr) {
    if (given)
        PyErr_Format(PyExc_TypeError, message, Py_TYPE(given)->tp_name);
    else
        PyErr_SetString(PyExc_TypeError, message);
    return nullptr;
}

// The exception that `throw(*args)` raises in the frame itself, as the host makes it: an instance as it is,
// a class made into an instance with the value (an error in doing so is what the frame gets instead), the
// traceback given attached. Null, with the error set, for arguments the host refuses before the frame sees
// anything.
PyObject* thrown_exception(const ThrowArgs& t) {
    PyObject* type = t.args[0];
    PyObject* value = t.nargs >= 2 ? t.args[1] : nullptr;
    PyObject* traceback = t.nargs == 3 && t.args[2] != Py_None ? t.args[2] : nullptr;
    if (traceback && !PyTraceBack_Check(traceback))
        return refuse_throw("throw() third argument must be a traceback object");
    PyObject* exception;
    if (PyExceptionClass_Check(type)) {
        try {
            exception = new_exception(type, value).release();
        } catch (Error& failed) {
            exception = failed.take().release();
        }
    } else if (PyExceptionInstance_Check(type)) {
        if (value && value != Py_None) return refuse_throw("instance exception may not have a separate value");
        exception = Py_NewRef(type);
    } else {
        return refuse_throw("exceptions must be classes or instances deriving from BaseException, not %s", type);
    }
    if (traceback) PyException_SetTraceback(exception, traceback);
    return exception;
}

PyObject* throw_as_given(PyObject* self, const ThrowArgs& t);

// Calls the awaited iterator's `throw` with the arguments of `throw()`. The host hands its own generators and
// coroutines the arguments as given without going through their method, so that a deprecated form warns once,
// and so does this for ours. A host generator or coroutine can only be reached through its method, which
// would warn again: it gets the one exception those arguments make (what its frame would get; only what it
// awaits in turn could tell).
PyObject* call_throw(const Obj& it, const Obj& method, const ThrowArgs& t) {
    if (Py_TYPE(it.get()) == coro_type) return throw_as_given(it.get(), t);
    if (t.nargs == 1 || !(PyGen_CheckExact(it.get()) || PyCoro_CheckExact(it.get())))
        return PyObject_Vectorcall(method.get(), t.args, static_cast<std::size_t>(t.nargs), nullptr);
    PyObject* exception = thrown_exception(t);
    if (!exception) return nullptr;
    PyObject* result = PyObject_CallOneArg(method.get(), exception);
    Py_DECREF(exception);
    return result;
}

// Throws into the awaited iterator, as `yield from` delegates a throw: a GeneratorExit closes it instead. A
// PYGEN_ERROR with no error set means the frame itself gets what was thrown.
PySendResult throw_into_awaitable(const Obj& it, const ThrowArgs& t, PyObject** out) {
    try {
        if (PyErr_GivenExceptionMatches(t.args[0], PyExc_GeneratorExit)) {
            close_awaitable(it);
            return PYGEN_ERROR;
        }
        Obj method = it.attr_or_null("throw"_id);
        if (!method) return PYGEN_ERROR;
        *out = Obj::steal(call_throw(it, method, t)).release();
        return PYGEN_NEXT;
    } catch (Error& raised) {
        if (raised.matches(PyExc_StopIteration)) {
            *out = stop_iteration_value(raised.exception()).release();
            return PYGEN_RETURN;
        }
        raised.restore();
        return PYGEN_ERROR;
    }
}

// Collects how the frame ended: its `co_return` value, or the exception that left the body.
PySendResult finish(CoroObject* c, PyObject** out) {
    Coro::promise_type& p = c->frame.promise();
    if (!p.failure) {
        *out = p.result ? p.result.release() : Py_NewRef(Py_None);
        destroy_frame(c);
        return PYGEN_RETURN;
    }
    std::exception_ptr failure = std::move(p.failure);
    destroy_frame(c);
    set_raised(failure);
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
    return PYGEN_ERROR;
}

// The awaited iterator's own end, handed to the frame: the value it returned, or the error now raised, taken
// off the indicator before the iterator goes, since its release may run Python code.
void take_awaited_outcome(Coro::promise_type& p, PySendResult r, PyObject* result) {
    if (r == PYGEN_RETURN)
        p.sent = Obj::steal(result);
    else
        p.thrown.emplace();
    p.awaiting = Obj();
}

// What a throw or a close that reaches the frame itself at its await gives it: a StopIteration ends the await
// with its value, as the host's CLEANUP_THROW does; anything else is raised there.
void deliver_to_frame(Coro::promise_type& p, Error error) {
    if (error.matches(PyExc_StopIteration))
        p.sent = stop_iteration_value(error.exception());
    else
        p.thrown.emplace(std::move(error));
}

// The thread's list of frames being resumed (see `running_frame`), entered and left around every resume;
// with greenlets a frame may leave it before frames entered after it.
void enter_running(Coro::promise_type& p) {
    p.next_running = running_frame;
    if (p.next_running) p.next_running->running_link = &p.next_running;
    p.running_link = &running_frame;
    running_frame = &p;
}

void leave_running(Coro::promise_type& p) {
    *p.running_link = p.next_running;
    if (p.next_running) p.next_running->running_link = p.running_link;
    p.next_running = nullptr;
    p.running_link = nullptr;
}

PySendResult suspend(CoroObject* c, PyObject* yielded, PyObject** out) {
    c->running = false;
    *out = yielded;
    return PYGEN_NEXT;
}

// Runs the marked-running coroutine on: hands `value` to whatever the frame awaits, and resumes the frame
// whenever that awaitable finishes (or, with nothing awaited, with what was handed to it), until something is
// yielded to the event loop or the frame ends.
PySendResult run_frame(CoroObject* c, PyObject* value, PyObject** out) {
    Coro::promise_type& p = c->frame.promise();
    for (;;) {
        if (p.awaiting) {
            PyObject* result = nullptr;
            const PySendResult r = PyIter_Send(p.awaiting.get(), value, &result);
            if (r == PYGEN_NEXT) return suspend(c, result, out);
            take_awaited_outcome(p, r, result);
        }
        enter_running(p);
        c->frame.resume();
        leave_running(p);
        if (c->frame.done()) {
            c->running = false;
            return finish(c, out);
        }
        value = Py_None;
    }
}

// A throw into a suspended coroutine: to what it awaits first, then to the frame itself.
PySendResult throw_step(CoroObject* c, const ThrowArgs& t, PyObject** out) {
    Coro::promise_type& p = c->frame.promise();
    PyObject* result = nullptr;
    const PySendResult r = p.awaiting ? throw_into_awaitable(p.awaiting, t, &result) : PYGEN_ERROR;
    if (r == PYGEN_NEXT) return suspend(c, result, out);
    if (r == PYGEN_ERROR && !PyErr_Occurred()) {
        PyObject* exception = thrown_exception(t);
        if (!exception) {
            c->running = false;  // refused: the frame stays where it was
            return PYGEN_ERROR;
        }
        deliver_to_frame(p, Error(exception));
        p.awaiting = Obj();
    } else if (p.awaiting) {
        take_awaited_outcome(p, r, result);
    }
    return run_frame(c, Py_None, out);
}

// A close of a suspended coroutine: what it awaits is closed, then the frame gets GeneratorExit (or the error
// of that close). The coroutine is executing meanwhile, and the awaitable is released before it stops being
// so: code run by either which sends to, throws into or closes this coroutine is refused, as the host
// refuses it.
PySendResult close_step(CoroObject* c, PyObject** out) {
    Coro::promise_type& p = c->frame.promise();
    std::optional<Error> error;
    if (p.awaiting) {
        try {
            close_awaitable(p.awaiting);
        } catch (Error& raised) {
            error.emplace(std::move(raised));
        }
        p.awaiting = Obj();
    }
    if (!error) {
        PyErr_SetNone(PyExc_GeneratorExit);
        error.emplace();
    }
    deliver_to_frame(p, std::move(*error));
    return run_frame(c, Py_None, out);
}

// Every resumption counts against the recursion limit, as the host's frames do when C resumes them: a
// coroutine that awaits itself, directly or through others, ends in RecursionError, not in a C stack
// overflow. As for the host's, a frame refused at the limit is finished: it is dropped, not resumed.
// `run` moves the coroutine on (`run_frame`, `throw_step`, `close_step`), which marks it no longer running
// wherever it stops.
template <class Run>
PySendResult step(CoroObject* c, PyObject** out, Run&& run) {
    *out = nullptr;
    if (!enter_recursive_call("")) {
        destroy_frame_keeping_error(c);
        return PYGEN_ERROR;
    }
    c->running = true;
    c->started = true;
    PySendResult r;
    try {
        r = run();
    } catch (...) {
        if (thread_is_ending()) throw;  // nothing here may touch Python
        // A C++ failure of the driver itself (an allocation): the coroutine must not stay marked running.
        c->running = false;
        leave_recursive_call();
        throw;
    }
    leave_recursive_call();
    return r;
}

// `StopIteration(value)`, made through the type's own constructor: what calling the class does (`args` and
// `value` both hold the value; a tuple handed to PyErr_SetObject would instead be unpacked into several
// arguments), without the call machinery around it. Steals `value`.
PyObject* new_stop_iteration(PyObject* value) {
    auto* type = reinterpret_cast<PyTypeObject*>(PyExc_StopIteration);
    PyObject* args = PyTuple_New(1);
    if (!args) {
        Py_DECREF(value);
        return nullptr;
    }
    PyTuple_SET_ITEM(args, 0, value);
    PyObject* stop = type->tp_new(type, args, nullptr);
    if (stop) reinterpret_cast<PyStopIterationObject*>(stop)->value = Py_NewRef(value);
    Py_DECREF(args);
    return stop;
}

// Raised as the host raises it: inside an `except` block the handled exception becomes its context, which
// only PyErr_SetObject does; outside one there is nothing to chain, and setting it directly is cheaper.
void raise_stop_iteration(PyObject* stop) {
    PyObject* handled = PyErr_GetHandledException();
    if (handled == Py_None) {
        PyErr_SetRaisedException(stop);
    } else {
        PyErr_SetObject(PyExc_StopIteration, stop);
        Py_DECREF(stop);
    }
    Py_XDECREF(handled);
}

// Return values leave as StopIteration(value); None needs no value.
PyObject* send_result_to_python(PySendResult r, PyObject* result) {
    if (r == PYGEN_NEXT) return result;
    if (r == PYGEN_ERROR) return nullptr;
    if (result == Py_None) {
        Py_DECREF(result);
        PyErr_SetNone(PyExc_StopIteration);
        return nullptr;
    }
    if (PyObject* stop = new_stop_iteration(result)) raise_stop_iteration(stop);
    return nullptr;
}

// Why a step is refused, raised out of the way of the steps that are not.
[[gnu::cold]] [[gnu::noinline]] bool raise_refused_step(CoroObject* c) {
    if (c->running)
        PyErr_SetString(PyExc_ValueError, "coroutine already executing");
    else if (!c->frame)
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
    else
        PyErr_SetString(PyExc_TypeError, "can't send non-None value to a just-started coroutine");
    return true;
}

bool refuse_step(CoroObject* c, PyObject* value) {
    if (c->running || !c->frame || (!c->started && value != Py_None)) [[unlikely]]
        return raise_refused_step(c);
    return false;
}

// The slots below are entry points from the interpreter: like every other, they run under `guard_or`, so no
// C++ exception (a failed allocation, say) ever unwinds through the interpreter's frames.
PySendResult coro_am_send(PyObject* self, PyObject* value, PyObject** result) {
    *result = nullptr;
    return guard_or<PySendResult>(PYGEN_ERROR, [&] {
        CoroObject* c = as_coro(self);
        if (refuse_step(c, value)) return PYGEN_ERROR;
        return step(c, result, [&] { return run_frame(c, value, result); });
    });
}

PyObject* coro_send(PyObject* self, PyObject* value) {
    return guard_or<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* result = nullptr;
        PySendResult r = coro_am_send(self, value, &result);
        return send_result_to_python(r, result);
    });
}

// What the interpreter's SEND calls for a foreign coroutine: returning None needs no StopIteration, an
// exhausted iterator says the same to it.
PyObject* coro_iternext(PyObject* self) {
    return guard_or<PyObject*>(nullptr, [&]() -> PyObject* {
        PyObject* result = nullptr;
        PySendResult r = coro_am_send(self, Py_None, &result);
        if (r == PYGEN_RETURN && result == Py_None) {
            Py_DECREF(result);
            return nullptr;
        }
        return send_result_to_python(r, result);
    });
}

[[gnu::cold]] [[gnu::noinline]] PyObject* refuse_throw_arity(Py_ssize_t nargs) {
    if (nargs < 1)
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
    else
        PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
    return nullptr;
}

// A throw with arguments already admitted (and warned of): to what the coroutine awaits, else to its frame.
PyObject* throw_as_given(PyObject* self, const ThrowArgs& thrown) {
    return guard_or<PyObject*>(nullptr, [&]() -> PyObject* {
        CoroObject* c = as_coro(self);
        PyObject* result = nullptr;
        if (is_suspended(c)) {
            const PySendResult r = step(c, &result, [&] { return throw_step(c, thrown, &result); });
            return send_result_to_python(r, result);
        }
        // Nothing awaited to hand the arguments to: they are checked first, as the host checks them.
        Obj exception = Obj::steal_or_null(thrown_exception(thrown));
        if (!exception) return nullptr;
        // A finished coroutine refuses a throw like a send: the host raises "cannot reuse" for both.
        if (refuse_step(c, Py_None)) return nullptr;
        // Thrown into a coroutine that never ran: it raises at once and is finished.
        destroy_frame(c);
        PyErr_SetRaisedException(exception.release());
        return nullptr;
    });
}

// throw(value) or the deprecated throw(type[, value[, traceback]]) form, which warns as the host's does.
PyObject* coro_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) [[unlikely]]
        return refuse_throw_arity(nargs);
    if (nargs > 1 && PyErr_WarnEx(PyExc_DeprecationWarning,
                                  "the (type, exc, tb) signature of throw() is deprecated, use the "
                                  "single-arg signature instead.",
                                  1) < 0)
        return nullptr;
    return throw_as_given(self, ThrowArgs{args, nargs});
}

PyObject* coro_close(PyObject* self, PyObject*) {
    return guard_or<PyObject*>(nullptr, [&]() -> PyObject* {
        CoroObject* c = as_coro(self);
        if (c->running) {
            raise_refused_step(c);
            return nullptr;
        }
        if (!c->frame || !c->started) {
            destroy_frame(c);
            Py_RETURN_NONE;
        }
        PyObject* result = nullptr;
        const PySendResult r = step(c, &result, [&] { return close_step(c, &result); });
        if (r == PYGEN_NEXT) {
            // Left suspended where it yielded, as the host leaves its own.
            Py_DECREF(result);
            PyErr_SetString(PyExc_RuntimeError, "coroutine ignored GeneratorExit");
            return nullptr;
        }
        if (r == PYGEN_RETURN) return result;
        if (PyErr_ExceptionMatches(PyExc_GeneratorExit) || PyErr_ExceptionMatches(PyExc_StopIteration)) {
            PyErr_Clear();
            Py_RETURN_NONE;
        }
        return nullptr;
    });
}

// What `coroutine.__await__()` returns when Python code calls it: an iterator over the coroutine's steps,
// as the host's `coroutine_wrapper` is. The coroutine itself is no iterator (`iter(coroutine)`, `list()`
// or a forgotten `await` in a `yield from` must not run it), while `await` still reaches its `am_await`
// slot and drives it through `tp_iternext` without a wrapper.
struct WrapperObject {
    PyObject_HEAD
    PyObject* coroutine;
};

PyTypeObject* wrapper_type = nullptr;  // created once, deliberately never freed

PyObject* wrapped(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coroutine; }

PyObject* wrapper_iternext(PyObject* self) { return coro_iternext(wrapped(self)); }
PyObject* wrapper_send(PyObject* self, PyObject* value) { return coro_send(wrapped(self), value); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coro_throw(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject*) { return coro_close(wrapped(self), nullptr); }
PyObject* wrapper_iter(PyObject* self) { return Py_NewRef(self); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}

int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
    return 0;
}

void wrapper_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef wrapper_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(wrapper_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(wrapper_close), METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot wrapper_slots[] = {
    {Py_tp_iter, reinterpret_cast<void*>(wrapper_iter)},
    {Py_tp_iternext, reinterpret_cast<void*>(wrapper_iternext)},
    {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
    {Py_tp_methods, wrapper_methods},
    {0, nullptr},
};

PyType_Spec wrapper_spec = {
    .name = RT_TYPE_MODULE ".coroutine_wrapper",
    .basicsize = sizeof(WrapperObject),
    .itemsize = 0,
    .flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
    .slots = wrapper_slots,
};

PyObject* coro_await_method(PyObject* self, PyObject*) {
    auto* w = PyObject_GC_New(WrapperObject, wrapper_type);
    if (!w) return nullptr;
    w->coroutine = Py_NewRef(self);
    PyObject_GC_Track(w);
    return reinterpret_cast<PyObject*>(w);
}

PyObject* coro_await(PyObject* self) {
    return guard_or<PyObject*>(nullptr, [&] { return may_be_awaited(self) ? Py_NewRef(self) : nullptr; });
}

PyObject* coro_get_name(PyObject* self, void*) { return Py_NewRef(as_coro(self)->name); }

PyObject* coro_get_qualname(PyObject* self, void*) { return Py_NewRef(as_coro(self)->qualname); }

int coro_set_name(PyObject* self, PyObject* value, void*) {
    return assign_required(as_coro(self)->name, value, is_text, "__name__ must be set to a string object");
}

int coro_set_qualname(PyObject* self, PyObject* value, void*) {
    return assign_required(as_coro(self)->qualname, value, is_text, "__qualname__ must be set to a string object");
}

PyObject* coro_get_running(PyObject* self, void*) { return PyBool_FromLong(as_coro(self)->running); }

PyObject* coro_get_suspended(PyObject* self, void*) { return PyBool_FromLong(is_suspended(as_coro(self))); }

PyObject* coro_get_await(PyObject* self, void*) {
    CoroObject* c = as_coro(self);
    return Py_NewRef(is_suspended(c) ? c->frame.promise().awaiting.get() : Py_None);
}

// Where the coroutine was created, when origin tracking is on; native coroutines record none.
PyObject* coro_get_origin(PyObject*, void*) { Py_RETURN_NONE; }

PyObject* coro_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_coro(self)->qualname, self);
}

int coro_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroObject* c = as_coro(self);
    Py_VISIT(Py_TYPE(self));
    return c->frame ? c->frame.promise().traverse(visit, arg) : 0;
}

// Dropping the frame drops every reference it holds: its arguments, its locals, what it awaits.
int coro_clear(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (!c->running) destroy_frame_keeping_error(c);
    return 0;
}

// The host's `coroutine '<qualname>' was never awaited`, through the same `warnings` hook its own
// coroutines use, so filters, `-W error` and the warning's text are the same.
void warn_never_awaited(PyObject* self) {
    bool warned = false;
    PyObject* warnings = PyImport_GetModule("warnings"_id);
    if (warnings) {
        PyObject* hook = PyObject_GetAttr(warnings, "_warn_unawaited_coroutine"_id);
        Py_DECREF(warnings);
        if (hook) {
            PyObject* r = PyObject_CallOneArg(hook, self);
            Py_DECREF(hook);
            warned = r || PyErr_ExceptionMatches(PyExc_RuntimeWarning);
            Py_XDECREF(r);
        }
    }
    if (PyErr_Occurred()) PyErr_WriteUnraisable(self);
    if (warned) return;
    PyObject* qualname = PyObject_GetAttr(self, "__qualname__"_id);
    if (!qualname || PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%S' was never awaited", qualname) < 0)
        PyErr_WriteUnraisable(self);
    Py_XDECREF(qualname);
}

// As for the host's coroutines: one that never ran warns, one left suspended is closed, so its awaitable
// and the body's own clean-up run before the frame goes (also when the GC finds it in a cycle).
void coro_finalize(PyObject* self) {
    CoroObject* c = as_coro(self);
    if (!c->frame) return;
    ErrorSetAside pending;
    if (!c->started) {
        warn_never_awaited(self);
    } else if (PyObject* r = coro_close(self, nullptr)) {
        Py_DECREF(r);
    } else {
        PyErr_WriteUnraisable(self);
    }
}

void coro_dealloc(PyObject* self) {
    PyTypeObject* tp = Py_TYPE(self);
    CoroObject* c = as_coro(self);
    PyObject_GC_UnTrack(self);
    if (c->weakrefs) PyObject_ClearWeakRefs(self);
    if (c->frame) {
        // Only a coroutine that has not finished has anything to finalize.
        PyObject_GC_Track(self);
        if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // the finalizer resurrected it
        PyObject_GC_UnTrack(self);
    }
    destroy_frame_keeping_error(c);
    Py_CLEAR(c->name);
    Py_CLEAR(c->qualname);
    tp->tp_free(self);
    Py_DECREF(tp);
}

PyMethodDef coro_methods[] = {
    {"send", reinterpret_cast<PyCFunction>(coro_send), METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coro_throw)), METH_FASTCALL, nullptr},
    {"close", reinterpret_cast<PyCFunction>(coro_close), METH_NOARGS, nullptr},
    // Coexists with the `am_await` slot, which `await` uses and which hands out the coroutine itself.
    {"__await__", coro_await_method, METH_NOARGS | METH_COEXIST, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef coro_getset[] = {
    {"__name__", coro_get_name, coro_set_name, nullptr, nullptr},
    {"__qualname__", coro_get_qualname, coro_set_qualname, nullptr, nullptr},
    {"cr_running", coro_get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", coro_get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", coro_get_await, nullptr, nullptr, nullptr},
    {"cr_origin", coro_get_origin, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coro_members[] = {
    {"__weaklistoffset__", Py_T_PYSSIZET, offsetof(CoroObject, weakrefs), Py_READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot coro_slots[] = {
    {Py_am_await, reinterpret_cast<void*>(coro_await)},
    {Py_am_send, reinterpret_cast<void*>(coro_am_send)},
    {Py_tp_iternext, reinterpret_cast<void*>(coro_iternext)},
    {Py_tp_repr, reinterpret_cast<void*>(coro_repr)},
    {Py_tp_traverse, reinterpret_cast<void*>(coro_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(coro_clear)},
    {Py_tp_finalize, reinterpret_cast<void*>(coro_finalize)},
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

// Freed frames, kept by size for the next coroutine of the same body: a body's frame has one size, and most
// are larger than the interpreter's small-object allocator serves, so each would otherwise be a round trip
// through malloc. Bounded; only touched under the GIL. Without it under AddressSanitizer, so a frame used
// after it is freed is still reported.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool keep_frames = false;
#else
constexpr bool keep_frames = true;
#endif

// The package has about a dozen coroutine bodies, hence frame sizes; a shelf for each, with room to spare.
constexpr std::size_t kept_frame_sizes = 16;
// A run nests a few bodies of one kind at a time (a stage within a stage, a few gathered branches): enough
// to serve the next run of a hot body from the shelf, few enough that idle frames cost little memory.
constexpr std::size_t kept_frames_per_size = 4;

struct FrameShelf {
    std::size_t size = 0;  // 0: unused
    std::size_t count = 0;
    void* frames[kept_frames_per_size];
};
FrameShelf frame_shelves[kept_frame_sizes];

// Every frame is preceded by its size, so that its promise knows which memory is the frame's own (see
// `Local`); the header keeps the frame at the alignment the allocator gives.
constexpr std::size_t frame_header = __STDCPP_DEFAULT_NEW_ALIGNMENT__;
static_assert(frame_header >= sizeof(std::size_t));

FrameShelf* shelf_for(std::size_t size) {
    for (FrameShelf& shelf : frame_shelves)
        if (shelf.size == size) return &shelf;
    for (FrameShelf& shelf : frame_shelves)
        if (shelf.size == 0) {
            shelf.size = size;
            return &shelf;
        }
    return nullptr;
}

}  // namespace

void* Coro::promise_type::operator new(std::size_t size) {
    if (keep_frames) {
        if (FrameShelf* shelf = shelf_for(size); shelf && shelf->count) return shelf->frames[--shelf->count];
    }
    auto* block = static_cast<char*>(PyMem_Malloc(frame_header + size));
    if (!block) throw std::bad_alloc();
    *reinterpret_cast<std::size_t*>(block) = size;
    return block + frame_header;
}

void Coro::promise_type::operator delete(void* p, std::size_t size) noexcept {
    if (keep_frames) {
        FrameShelf* shelf = shelf_for(size);
        if (shelf && shelf->count < std::size(shelf->frames)) {
            shelf->frames[shelf->count++] = p;
            return;
        }
    }
    PyMem_Free(static_cast<char*>(p) - frame_header);
}

void Coro::promise_type::find_frame() {
    auto* start = static_cast<char*>(handle::from_promise(*this).address());
    frame_start = reinterpret_cast<std::uintptr_t>(start);
    frame_size = *reinterpret_cast<const std::size_t*>(start - frame_header);
}

Coro::promise_type* frame_holding(const void* address) noexcept {
    for (Coro::promise_type* frame = running_frame; frame; frame = frame->next_running) {
        if (!frame->holds(address)) continue;
        // To the front, so that the next `Local`s of the same body find it first.
        leave_running(*frame);
        enter_running(*frame);
        return frame;
    }
    return nullptr;
}

bool Coro::promise_type::Awaiter::await_suspend(handle h) {
    promise = &h.promise();
    // Only the iterator is kept while suspended, as `await` keeps it: the frame then holds nothing the GC
    // cannot see.
    Obj value = std::move(awaitable);
    PyObject* it = awaitable_iterator(value.get());
    if (!it) {
        not_awaitable.emplace();
        return false;  // resume at once; await_resume raises
    }
    promise->awaiting = Obj::steal(it);
    return true;
}

int Coro::promise_type::traverse(visitproc visit, void* arg) const {
    if (args) {
        if (int rc = args->traverse(visit, arg)) return rc;
    }
    for (const Local* local = locals; local; local = local->next_) Py_VISIT(local->get());
    Py_VISIT(awaiting.get());
    Py_VISIT(sent.get());
    Py_VISIT(result.get());
    return 0;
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
    wrapper_type = make_type(wrapper_spec);
}

Obj start_coroutine(CoroBody body, Args args) {
    Obj name = function_name(args.function().get()), qualname = function_qualname(args.function().get());
    Coro coro = body(std::move(args));
    auto* c = PyObject_GC_New(CoroObject, coro_type);
    if (!c) throw_error();
    c->frame = coro.release();
    c->name = name.release();
    c->qualname = qualname.release();
    c->weakrefs = nullptr;
    c->started = false;
    c->running = false;
    Obj result = Obj::steal(reinterpret_cast<PyObject*>(c));
    PyObject_GC_Track(result.get());
    return result;
}

bool is_awaitable(const Obj& value) {
    PyObject* o = value.get();
    if (PyCoro_CheckExact(o) || Py_TYPE(o) == coro_type || is_iterable_coroutine(o)) return true;
    return call_method(host().inspect, "isawaitable"_id, {value}).truthy();
}

}  // namespace rt
