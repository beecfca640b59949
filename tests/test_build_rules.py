"""The build's own check of coroutine bodies: a Python reference held across a co_await must be a Local."""

import pathlib
import subprocess
import sys
import textwrap

import pytest

CHECK = pathlib.Path(__file__).parents[1] / "tools" / "check_coroutine_locals.py"


def offences(tmp_path, body):
    source = tmp_path / "body.cpp"
    source.write_text(textwrap.dedent(body))
    done = subprocess.run([sys.executable, CHECK, source], capture_output=True, text=True)
    return done.returncode, [line.split(": ", 1)[0].rsplit(":", 1)[1] for line in done.stdout.splitlines()]


def test_references_held_across_an_await_are_refused(tmp_path):
    assert offences(tmp_path, """
        Coro f(Args a) {
            const Obj& self = a[0];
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
            rt::Coro Thing::Inner::f(rt::Args a) noexcept {
                rt::Obj held = call(a.first());
                co_await std::move(held);
            }
        """, ["3"], id="qualified-member-body"),
        pytest.param("""
            Coro f(Args a) {
                for (Obj item : a.first()) {
                    Local awaited = co_await call(item);
                }
                for (auto done : a.first()) {
                    use(done);
                }
                co_await call(a.first());
                for (Obj item : a.first()) co_await call(item);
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
                co_await std::move(held);
            }
        """, [], id="declaration-then-plain-function"),
    ],
)  # fmt: skip
def test_planted_forms(tmp_path, body, lines):
    assert offences(tmp_path, body) == (1 if lines else 0, lines)


def test_the_package_sources_pass():
    sources = sorted(str(p) for p in (CHECK.parents[1] / "src").rglob("*.cpp"))
    assert subprocess.run([sys.executable, CHECK, *sources], capture_output=True, text=True).returncode == 0
