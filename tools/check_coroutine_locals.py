"""Refuses a coroutine body that keeps a Python reference across a `co_await` in a plain `Obj` or `Error`.

A suspended frame is collectable in a reference cycle only if the collector sees every reference it holds,
and it sees only the frame's `Args` and its `rt::Local`s. So in a function returning `Coro` (free,
`static`, or a member defined as `Coro Thing::f(...)`), a variable of type `Obj` or `Error` (or of a
template over one: an optional, a smart pointer, a container) must not be in scope at a `co_await`: make it
a `Local`, or end its scope before the await. An `auto` variable held by value is refused alike, since its
type is whatever the call returns (an `Obj`, mostly); name the type. References (`const Obj&`, `auto&`, bound to the frame's arguments) are fine.

Usage: check_coroutine_locals.py FILE...; prints each offence as file:line and exits 1 when there is one.
"""

import re
import sys

# `Coro f(...) {`, whatever comes before the return type (`static`, `inline`) and however the name is
# qualified (`Coro Thing::f(...)`); a declaration without a body ends in `;` and is left alone.
BODY = re.compile(r"(?<![\w:])(?:rt::)?Coro\s+(?:\w+::)*\w+\s*\([^)]*\)\s*(?:noexcept\s*)?\{")
# `Obj`, `Error`, any template over one (`std::optional<Obj>`, `std::unique_ptr<Obj>`, `std::vector<Error>`), or
# `auto`, then the variable's name.
HELD = re.compile(
    r"(?<![\w:&<])(?:(?:rt::)?(?:Obj|Error)|[\w:]+<[^;={}()]*?\b(?:Obj|Error)\b[^;={}()]*?>|auto)"
    r"\s+(\w+)\s*(?:[;={(]|:(?!:))"
)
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


def matching_paren(text, position):
    """The end of the parenthesis group that holds `position` (a range-for's header)."""
    depth = 0
    for i in range(position, len(text)):
        depth += {"(": 1, ")": -1}.get(text[i], 0)
        if depth < 0:
            return i
    return len(text) - 1


def loop_body_end(text, start, header_end):
    """The end of a range-for's body, the variable's scope; for a body without braces, conservatively the
    end of the block that holds the loop."""
    rest = text[header_end + 1:]
    brace = header_end + 1 + len(rest) - len(rest.lstrip())
    if text[brace:brace + 1] == "{":
        return body_end(text, brace)
    return enclosing_block_end(text, start, header_end)


def offences(path):
    source = open(path, encoding="utf-8").read()
    text = STRING.sub(blank, COMMENT.sub(blank, source))
    for body in BODY.finditer(text):
        start = body.end() - 1
        end = body_end(text, start)
        for held in HELD.finditer(text, start, end):
            if held.group(0).endswith(":"):  # the variable of a range-for: in scope for the loop alone
                scope_end = loop_body_end(text, start, matching_paren(text, held.start()))
            else:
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
