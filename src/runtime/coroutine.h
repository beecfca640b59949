// C++20 coroutines that await Python awaitables and are themselves Python coroutine objects.
//
// A coroutine body is a C++ function returning `rt::Coro` that takes its `Args` by value (the frame keeps
// its own copy, which the GC can see). Inside it, `co_await obj` awaits any Python awaitable (coroutine,
// future, task, generator-based coroutine, anything with `__await__`) and yields the result as an `Obj`, or
// throws the awaitable's exception as an `rt::Error` with its traceback intact. `co_return obj` finishes
// the coroutine.
//
//     using namespace rt;  // in the module's namespace: the helpers and the `_id` literal
//
//     Coro arun(Args a) {
//         auto [self, question] = a.params<2>();
//         Local pipeline = call_method(self, "build"_id);
//         Local invoking = call_method(pipeline, "invoke"_id, {question});
//         Local state = co_await std::move(invoking);
//         co_return state;
//     }
//
// README.md ("For maintainers") shows a whole module with one, `src/orvo_rag/query.cpp`.
//
// Every Python object a body keeps in a local is a `Local`, not an `Obj`: a suspended frame is only
// collectable in a reference cycle when the GC sees everything it holds, and a C++ frame is opaque to it.
// A `Local` registers itself with the frame whose memory holds it, so the coroutine's `tp_traverse` visits
// it and its `tp_clear` drops it.
//
// Make the call first and await the local: g++ 12 cannot keep the brace-initialised argument lists of a
// call alive across a `co_await` in the same expression ("array used as initializer").
//
// g++ refuses `co_await` inside a `catch` handler: keep the error, and await after the handler. And a body
// lets through what is not an `Exception`-family error (`Error::is_exception`), such as CancelledError or
// GeneratorExit, so cancellation and `close()` travel on; tools/check_coroutine_locals.py refuses a handler
// that could swallow one.
#pragma once

#include "runtime/function.h"

#include <coroutine>
#include <cstdint>
#include <exception>
#include <optional>

namespace rt {

class Local;

class Coro {
public:
    struct promise_type;
    using handle = std::coroutine_handle<promise_type>;

    // What the frame of a suspended coroutine holds that the driver and the GC need to see.
    struct promise_type {
        const Args* args = nullptr;   // the frame's own copy of the call arguments
        Local* locals = nullptr;      // the body's live `Local`s, most recent first
        Obj awaiting;                 // iterator of the awaitable being awaited, while suspended
        Obj sent;                     // what the awaitable returned, handed to the resumed frame
        std::optional<Error> thrown;  // or what it raised
        Obj result;                   // the `co_return` value
        std::exception_ptr failure;   // an exception that left the body

        // The memory of the whole frame, which holds the body's `Local`s.
        std::uintptr_t frame_start = 0;
        std::size_t frame_size = 0;
        // The links of the thread's list of frames being resumed (see `running_frame`).
        promise_type* next_running = nullptr;
        promise_type** running_link = nullptr;  // the pointer that points at this frame there

        promise_type() { find_frame(); }
        explicit promise_type(Args& frame_args) : args(&frame_args) { find_frame(); }

        bool holds(const void* address) const {
            return reinterpret_cast<std::uintptr_t>(address) - frame_start < frame_size;
        }

        // Frames come from the interpreter's allocator, as Python's own frames do, through a few freed
        // frames kept by size for the next run of the same body (see coroutine.cpp).
        static void* operator new(std::size_t size);
        static void operator delete(void* p, std::size_t size) noexcept;

        Coro get_return_object() { return Coro(handle::from_promise(*this)); }
        std::suspend_always initial_suspend() noexcept { return {}; }
        std::suspend_always final_suspend() noexcept { return {}; }
        void return_value(Obj value) { result = std::move(value); }
        // Kept for the driver; but the host ending the thread at exit must go on through the driver to the
        // thread's start.
        void unhandled_exception() {
            if (thread_is_ending()) [[unlikely]]
                throw;
            failure = std::current_exception();
        }

        struct Awaiter {
            Obj awaitable;
            promise_type* promise = nullptr;
            std::optional<Error> not_awaitable;
            bool await_ready() const noexcept { return false; }
            bool await_suspend(handle h);
            Obj await_resume();
        };
        Awaiter await_transform(Obj awaitable) { return Awaiter{std::move(awaitable)}; }

        int traverse(visitproc visit, void* arg) const;

    private:
        void find_frame();
    };

    Coro(Coro&& other) noexcept : h_(std::exchange(other.h_, {})) {}
    Coro(const Coro&) = delete;
    ~Coro() {
        if (h_) h_.destroy();
    }
    handle release() { return std::exchange(h_, {}); }

private:
    explicit Coro(handle h) : h_(h) {}
    handle h_;
};

// The frames being resumed on this thread, most recently entered first, linked through `next_running`: the
// `Local`s a body makes look for their frame here. Usually the first is the frame whose body runs; but a body
// may drive another coroutine from inside a call, and greenlet or gevent switch stacks in the middle of a call,
// so that two bodies interleave on one thread and the first may belong to the other one. A `Local` therefore
// registers with the frame whose memory holds it, never merely with the first. Initial-exec: a plain
// %fs-relative load instead of a __tls_get_addr call per `Local` (glibc keeps static TLS room for libraries
// loaded later, and this needs 8 bytes of it); constinit, so no access goes through an initialisation check.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local Coro::promise_type* running_frame;

// The frame being resumed on this thread whose memory holds `address`, brought to the front of the list; null
// when none does (a `Local` on the C stack of a plain function).
Coro::promise_type* frame_holding(const void* address) noexcept;

// A Python reference held by a coroutine frame, visible to the GC through the coroutine object (see the top
// of this file). Outside a coroutine frame it is a plain `Obj`. Made and dropped inline: a body makes several
// per run.
class Local : public Obj {
public:
    Local(Obj value = {}) : Obj(std::move(value)) {
        Coro::promise_type* frame = running_frame;
        if (!frame) return;
        if (!frame->holds(this)) [[unlikely]] {
            frame = frame_holding(this);
            if (!frame) return;
        }
        next_ = frame->locals;
        if (next_) next_->link_ = &next_;
        link_ = &frame->locals;
        frame->locals = this;
    }
    Local(const Local&) = delete;  // registered by address: it stays where it was made
    Local& operator=(const Local& other) {
        Obj::operator=(other);
        return *this;
    }
    Local& operator=(Obj value) {
        Obj::operator=(std::move(value));
        return *this;
    }
    ~Local() {
        if (!link_) return;
        *link_ = next_;
        if (next_) next_->link_ = link_;
    }

private:
    friend struct Coro::promise_type;
    Local* next_ = nullptr;
    Local** link_ = nullptr;  // the pointer that points at this entry, or null when no frame runs
};

// Wraps a new frame into a Python coroutine object; nothing of the body runs until it is first sent to.
Obj start_coroutine(CoroBody body, Args args);

// `inspect.isawaitable(value)`: answered at once for coroutines, through `inspect` for everything else
// (an ABC registration or a `__class__` can make any object awaitable, and `__await__ = None` makes it not).
bool is_awaitable(const Obj& value);

void init_coroutine_type();

}  // namespace rt
