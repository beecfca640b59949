"""The README's examples run as written and print what the README shows; its C++ is cut from real files."""

import contextlib
import io
import re
from pathlib import Path

ROOT = Path(__file__).parents[1]
README = ROOT / "README.md"
# A python block, then the text block right after it, if there is one: what the python block prints.
BLOCK = re.compile(r"```python\n(.*?)```\s*(?:```text\n(.*?)```)?", re.S)


def test_python_blocks_run_in_order_and_print_what_follows_them():
    blocks = BLOCK.findall(README.read_text(encoding="utf-8"))
    assert blocks
    namespace = {"__name__": "readme"}  # one namespace: later blocks build on earlier ones
    for code, shown in blocks:
        printed = io.StringIO()
        with contextlib.redirect_stdout(printed):
            exec(compile(code, str(README), "exec"), namespace)
        assert printed.getvalue() == shown, code


CPP = re.compile(r"```cpp\n(.*?)```", re.S)
# A C++ block right after the line that names its file: "... `src/orvo_rag/query.cpp`:".
QUOTED = re.compile(r"`((?:src|tests|tools)/[^`]+)`:\n\n```cpp\n(.*?)```", re.S)
ELIDED = re.compile(r"^[ \t]*// \.\.\.\n", re.M)  # "// ..." stands for lines left out


def find_lines(source, piece, start):
    """Where `piece`, whole lines, stands in `source` at or after `start`; -1 when it does not."""
    found = source.find(piece, start)
    while found > 0 and source[found - 1] != "\n":
        found = source.find(piece, found + 1)
    return found


def test_cpp_blocks_are_cut_from_the_files_they_name():
    text = README.read_text(encoding="utf-8")
    quoted = QUOTED.findall(text)
    assert len(quoted) == len(CPP.findall(text)) > 0, "every C++ block names the file it comes from"
    for path, block in quoted:
        source = (ROOT / path).read_text(encoding="utf-8")
        position = 0
        for piece in ELIDED.split(block):
            found = find_lines(source, piece, position)
            assert found >= 0, f"{path} no longer holds, in this order:\n{piece}"
            position = found + len(piece)
