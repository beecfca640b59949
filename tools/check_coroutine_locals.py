"""Refuses a coroutine body that keeps a Python reference across a `co_await` in a plain `Obj` or `Error`.

A suspended frame is collectable in a reference cycle only if the collector sees every reference it holds,
and it sees only the frame's `Args` and its `rt::Local`s. So in a function returning `Coro`, a variable of
type `Obj` or `Error` (or an optional of one) must not be in scope at a `co_await`: make it a `Local`, or
end its scope before the await. References (`const Obj&`, bound to the frame's arguments) are fine.

Usage: check_coroutine_locals.py FILE...; prints each offence as file:line and exits 1 when there is one.
"""

import re
import sys

BODY = re.compile(r"^(?:rt::)?Coro\s+\w+\s*\([^)]*\)\s*\{", re.M)
HELD = re.compile(r"(?<![\w:&<])(?:rt::)?(?:Obj|Error|std::optional<(?:rt::)?(?:Obj|Error)>)\s+(\w+)\s*[;={(]")
COMMENT = re.compile(r"//[^\n]*|/\*.*?\*/", re.S)
STRING = re.compile(r'R"\((?:.|\n)*?\)"|"(?:\\.|[^"\\\n])*"')


def blank(match):
    return re.sub(r"[^\n]", " ", match.group(0))


def body_end(text, open_brace):
    depth = 0
    for i in range(open_brace, len(text)):
        depth += {"{": 1, "}": -1}.get(text[i], 0)
        if depth == 0:
            return i
    return len(text) - 1


def enclosing_block_end(text, start, position):
    """The end of the innermost brace block of the body (which starts at `start`) that holds `position`."""
    opened = []
    for i in range(start, position):
        if text[i] == "{":
            opened.append(i)
        elif text[i] == "}":
            opened.pop()
    return body_end(text, opened[-1])


def offences(path):
    source = open(path, encoding="utf-8").read()
    text = STRING.sub(blank, COMMENT.sub(blank, source))
    for body in BODY.finditer(text):
        start = body.end() - 1
        end = body_end(text, start)
        for held in HELD.finditer(text, start, end):
            scope_end = enclosing_block_end(text, start, held.start())
            if "co_await" in text[held.end():scope_end]:
                yield text.count("\n", 0, held.start()) + 1, held.group(1)


def main(paths):
    found = [(path, line, name) for path in paths for line, name in offences(path)]
    for path, line, name in found:
        print(f"{path}:{line}: `{name}` is held across a co_await but the collector cannot see it; make it an rt::Local")
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
