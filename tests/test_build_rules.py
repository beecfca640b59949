"""The build's own check of coroutine bodies: what lives across a co_await is a Local, and handlers let
cancellation through."""

import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

ROOT = pathlib.Path(__file__).parents[1]
CHECK = ROOT / "tools" / "check_coroutine_locals.py"

# What every planted body includes, on its first line: the runtime, and a few helpers it calls.
PRELUDE = """\
#include "runtime/coroutine.h"

#include <memory>
#include <new>
#include <optional>
#include <utility>
#include <vector>

using namespace rt;

Error capture();
std::unique_ptr<Obj> hold(const Obj& value);
std::pair<Obj, Error> split(const Obj& value);
const std::vector<Obj>& listed(const Args& a);
void use(const Obj& value);
"""


def run_check(tmp_path, body):
    """The check run on `body`, a C++ file whose first line is left blank for the prelude's include, so that
    the lines it reports are those of the text written here."""
    (tmp_path / "prelude.h").write_text(PRELUDE)
    body = textwrap.dedent(body)
    assert body.startswith("\n")
    source = tmp_path / "body.cpp"
    source.write_text('#include "prelude.h"' + body)
    return subprocess.run([sys.executable, CHECK, source], capture_output=True, text=True)


def offences(tmp_path, body):
    done = run_check(tmp_path, body)
    return done.returncode, [line.split(": ", 1)[0].rsplit(":", 1)[1] for line in done.stdout.splitlines()]


def test_references_held_across_an_await_are_refused(tmp_path):
    assert offences(tmp_path, """
        Coro f(Args a) {
            const Obj& self = a.first();
            Obj held = call(self);  // co_await in a comment does not count
            {
                Obj scoped = call(self);
            }
            Local value = co_await std::move(held);
            std::optional<Error> failure;
            if (value) {
                Error caught = capture();
                Local next = call(self);
                co_await std::move(next);
            }
            Obj after = call(self);
            co_return value;
        }
    """) == (1, ["4", "9", "11"])


@pytest.mark.parametrize(
    "body, lines",
    [
        pytest.param("""
            Coro f(Args a) {
                auto held = call(a.first());
                auto& borrowed = a.first();
                const auto& also = a.first();
                auto [self, question] = a.params<2>();
                co_await std::move(held);
                co_return {};
            }
        """, ["3"], id="auto-by-value"),
        pytest.param("""
            static Coro f(Args a) {
                Obj held = call(a.first());
                co_await std::move(held);
            }
        """, ["3"], id="static-body"),
        pytest.param("""
            struct Thing { struct Inner { static rt::Coro f(rt::Args a) noexcept; }; };
            rt::Coro Thing::Inner::f(rt::Args a) noexcept {
                rt::Obj held = call(a.first());
                co_await std::move(held);
            }
        """, ["4"], id="qualified-member-body"),
        pytest.param("""
            Coro f(Args a) {
                for (Obj item : listed(a)) {
                    Local awaited = co_await call(item);
                }
                for (auto done : listed(a)) {
                    use(done);
                }
                co_await call(a.first());
                for (Obj item : listed(a)) co_await call(item);
            }
        """, ["3", "10"], id="range-for-variable"),
        pytest.param("""
            Coro f(Args a) {
                std::unique_ptr<Obj> owned = hold(a.first());
                std::vector<rt::Obj> items;
                std::pair<Obj, Error> both = split(a.first());
                const std::vector<Obj>& seen = items;
                co_await call(a.first());
            }
        """, ["3", "4", "5"], id="templates-over-references"),
        pytest.param("""
            Coro f(Args a);
            Obj g(Args& a) {
                auto held = call(a.first());
                return held;
            }
        """, [], id="declaration-then-plain-function"),
        pytest.param("""
            Coro f(Args a) {
                Obj scratch, items = call(a.first());
                Local kept, also = call(a.first());
                co_await std::move(kept);
            }
        """, ["3", "3"], id="second-declarator"),
        pytest.param("""
            Coro f(Args a) {
                const auto& held = call(a.first());
                auto&& forwarded = call(a.first());
                auto& borrowed = listed(a)[0];
                co_await call(held);
            }
        """, ["3", "4"], id="auto-reference-to-a-temporary"),
        pytest.param("""
            Coro f(Args a) {
                const Obj& held = call(a.first());
                Obj&& moved = call(a.first());
                const Obj& awaited = co_await call(a.first());
                const Obj& first = a.first();
                const Obj& item = listed(a)[0];
                const Obj& named = first;
                const Obj& again = std::move(named);
                co_await call(held);
            }
        """, ["3", "4", "5"], id="reference-to-a-temporary"),
        pytest.param("""
            struct Pending { int count; Obj value; };
            using Held = Obj;
            Coro f(Args a) {
                Pending pending{1, call(a.first())};
                Held aliased = call(a.first());
                std::optional<Pending> maybe;
                const auto& later = [copy = call(a.first())] { return copy; };
                auto borrowing = [&pending] { return pending.value; };
                co_await call(a.first());
            }
        """, ["5", "6", "7", "8"], id="classes-aliases-and-captures"),
        pytest.param("""
            Coro f(Args a, Obj extra, const Obj& borrowed) {
                co_await call(extra);
            }
        """, ["2"], id="parameter-by-value"),
        pytest.param("""
            Coro f(Args a) {
                auto [value, error] = split(a.first());
                for (const Obj& item : std::vector<Obj>{a.first()}) co_await call(item);
                for (const Obj& item : listed(a)) co_await call(item);
                co_await call(a.first());
            }
        """, ["3", "4"], id="structured-binding-and-temporary-range"),
        pytest.param("""
            Coro outer(Args a) {
                Obj before = call(a.first());
                auto inner = [](Args b) -> Coro {
                    Obj held = call(b.first());
                    co_await std::move(held);
                };
                co_return before;
            }
            const auto body = [](Args a) -> Coro {
                Obj held = call(a.first());
                co_await std::move(held);
            };
        """, ["5", "11"], id="lambda-bodies"),
    ],
)  # fmt: skip
def test_planted_forms(tmp_path, body, lines):
    assert offences(tmp_path, body) == (1 if lines else 0, lines)


@pytest.mark.parametrize(
    "body, lines",
    [
        pytest.param("""
            Coro f(Args a) {
                try { call(a.first()); } catch (const Error&) {}
                try { call(a.first()); } catch (...) { use(a.first()); }
                try { call(a.first()); } catch (Error& e) { if (e.is_exception()) throw; }
                try { call(a.first()); } catch (Error e) { if (!e.matches(PyExc_GeneratorExit)) throw; }
                try { call(a.first()); } catch (Error& e) { if (!(e.is_exception() || a.size())) throw; }
                try { call(a.first()); } catch (...) { if (a.size()) co_return none(); throw; }
                try { call(a.first()); } catch (Error& e) { if (a.size()) throw Error(e); throw; }
                for (int i = 0; i < 2; ++i) {
                    try { call(a.first()); } catch (...) { if (a.size()) break; throw; }
                }
                co_await call(a.first());
                co_return {};
            }
        """, ["3", "4", "5", "6", "7", "8", "9", "11"], id="swallowing-cancellation"),
        pytest.param("""
            Coro f(Args a) {
                try { call(a.first()); } catch (Error& e) { if (!e.is_exception()) throw; use(a.first()); }
                try { call(a.first()); } catch (const Error& e) { if (!e.matches(PyExc_ValueError)) { throw; } }
                try { call(a.first()); } catch (...) { for (;;) { if (a.size()) break; } throw; }
                try { call(a.first()); } catch (const std::bad_alloc&) {}
                co_await call(a.first());
                co_return {};
            }
            Obj g(Args& a) {
                try { call(a.first()); } catch (const Error&) {}
                return {};
            }
        """, [], id="letting-it-through"),
    ],
)  # fmt: skip
def test_handlers_in_coroutine_bodies(tmp_path, body, lines):
    assert offences(tmp_path, body) == (1 if lines else 0, lines)


def test_a_file_that_does_not_parse_is_not_passed(tmp_path):
    done = run_check(tmp_path, """
        Coro f(Args a) {
            Obj held = undeclared(a.first());
            co_await std::move(held);
        }
    """)
    assert done.returncode == 2 and "use of undeclared identifier 'undeclared'" in done.stderr


def test_the_package_sources_pass():
    sources = sorted(str(p) for p in (ROOT / "src").rglob("*.cpp"))
    assert subprocess.run([sys.executable, CHECK, *sources], capture_output=True, text=True).returncode == 0


def test_the_maintainers_build_refuses_a_planted_body(tmp_path):
    """The build `make build` runs, on a copy of the sources with one offending file more: it stops at that
    file's line, before anything compiles."""
    copy = tmp_path / "checkout"
    for name in ("src", "tools"):
        shutil.copytree(ROOT / name, copy / name)
    for name in ("CMakeLists.txt", "pyproject.toml", "README.md"):
        shutil.copy(ROOT / name, copy / name)
    planted = copy / "src" / "orvo_rag" / "planted.cpp"
    planted.write_text(textwrap.dedent("""\
        #include "runtime/coroutine.h"

        using namespace rt;

        Coro planted(Args a) {
            Obj held = call(a.first());
            co_await std::move(held);
            co_return {};
        }
    """))
    # The build tools are not what a sanitizer pass instruments.
    env = {k: v for k, v in os.environ.items() if k != "LD_PRELOAD"} | {"ORVO_CHECK_COROUTINES": "ON"}
    done = subprocess.run([sys.executable, "-m", "pip", "wheel", "--no-build-isolation", "--no-deps", "-w",
                           tmp_path / "wheels", copy], env=env, capture_output=True, text=True)
    assert done.returncode != 0
    assert f"{planted.resolve()}:6:" in done.stdout + done.stderr
    assert list(copy.glob("build/*/CMakeFiles/orvo_rag.dir/**/*.o")) == []


@pytest.mark.parametrize(
    "setup, reason",
    [
        ("sys.modules['clang'] = None", "import of clang halted"),
        ("from clang import cindex; cindex.Config.set_library_file('/nonexistent/libclang.so')", "/nonexistent"),
    ],
    ids=["no-binding", "no-library"],
)
def test_without_libclang_the_check_stops_naming_what_to_install(tmp_path, setup, reason):
    source = tmp_path / "empty.cpp"
    source.write_text("")
    run = f"import runpy, sys; {setup}; sys.argv = sys.argv[1:]; runpy.run_path(sys.argv[0], run_name='__main__')"
    done = subprocess.run([sys.executable, "-c", run, CHECK, source], capture_output=True, text=True)
    assert done.returncode == 2
    assert reason in done.stderr
    assert "needs the libclang package" in done.stderr and "pip install -r requirements-dev.txt" in done.stderr
