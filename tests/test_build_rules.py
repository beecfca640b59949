"""The build's own check of coroutine bodies: a Python reference held across a co_await must be a Local."""

import pathlib
import subprocess
import sys
import textwrap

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


def test_the_package_sources_pass():
    sources = sorted(str(p) for p in (CHECK.parents[1] / "src").rglob("*.cpp"))
    assert subprocess.run([sys.executable, CHECK, *sources], capture_output=True, text=True).returncode == 0
