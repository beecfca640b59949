"""Refuses a coroutine body that hides a Python reference from the collector, or that swallows cancellation.

A suspended frame is collectable in a reference cycle only if the collector sees every reference it holds,
and it sees only the frame's `Args` and its `rt::Local`s. So in a coroutine body (a function or lambda
returning `rt::Coro`), nothing whose type holds an `rt::Obj` or an `rt::Error` may live across a
`co_await`: `Obj` and `Error` themselves, and any class that holds one by a field, a base or a template
argument (a pair, an optional, a smart pointer, a container, a lambda's captured copy), whatever the
spelling (`auto`, an alias). That is every variable of such a type whose scope holds a `co_await` after
its declaration: each declarator of a declaration, a structured binding, a range-for's variable, a
parameter taken by value, and a reference bound to a temporary (`const auto& x = call(...)`, which keeps
the temporary alive as long as the reference), including the hidden ones of a range-for (a temporary
range, an iterator that holds one). A reference bound to something that already lives elsewhere (a
variable, `v[0]`, `a.first()`) holds nothing. Make it an `rt::Local`, or end its scope before the await.
Not seen: what a type hides from its declaration (a `std::function`'s captures, an owned `PyObject*`), and
the temporaries of the awaiting statement itself.

A coroutine body also lets what is not an `Exception` (CancelledError, GeneratorExit, KeyboardInterrupt)
travel on: a handler of `rt::Error` or `...` in it either begins with `if (!e.is_exception()) throw;`
(or `if (!e.matches(PyExc_X)) throw;` with X of the Exception family), or ends with `throw;` and leaves in
no other way (no return, co_return, goto, break or continue out of it, no throw of something else).

The check reads the C++ as the compiler does, through libclang, with the compiler's own header search
path (`$CXX`, else `c++`), `src/` and Python's headers. A file that does not parse is an error, never a
pass.

Usage: check_coroutine_locals.py FILE...; prints each offence as file:line: and exits 1 when there is one,
2 when a file could not be read as C++ or libclang cannot be loaded.
"""

import concurrent.futures
import functools
import multiprocessing
import os
import re
import subprocess
import sys
import sysconfig
import tempfile
from pathlib import Path


def refuse_without_libclang(reason):
    """Stops the check, and so the build that runs it, naming what to install: a check that cannot run must
    never pass."""
    print(f"check_coroutine_locals: libclang cannot be loaded ({reason}).\n"
          f"The coroutine check (ORVO_CHECK_COROUTINES=ON) needs the libclang package, at the version "
          f"requirements-dev.txt pins, in the Python that runs the build ({sys.executable}): install it with "
          f"`pip install -r requirements-dev.txt -c constraints.txt`, as `make venv` does, and build without "
          f"pip's build isolation, which hides it, as `make build` does. A plain `pip install` leaves the check off.",
          file=sys.stderr)
    sys.exit(2)


try:
    from clang import cindex
    from clang.cindex import CursorKind as K
    from clang.cindex import TypeKind as T
except ImportError as error:
    refuse_without_libclang(error)

SRC = Path(__file__).resolve().parents[1] / "src"
HOLDERS = {"rt::Obj", "rt::Error"}
VISIBLE = {"rt::Local", "rt::Args"}  # hold references the collector is shown
CONTAINERS = {K.NAMESPACE, K.LINKAGE_SPEC, K.CLASS_DECL, K.STRUCT_DECL, K.UNION_DECL, K.CLASS_TEMPLATE,
              K.CLASS_TEMPLATE_PARTIAL_SPECIALIZATION}
FUNCTIONS = {K.FUNCTION_DECL, K.CXX_METHOD, K.FUNCTION_TEMPLATE, K.LAMBDA_EXPR, K.CONSTRUCTOR, K.DESTRUCTOR,
             K.CONVERSION_FUNCTION}
SCOPES = {K.COMPOUND_STMT, K.IF_STMT, K.FOR_STMT, K.WHILE_STMT, K.DO_STMT, K.SWITCH_STMT, K.CXX_FOR_RANGE_STMT,
          K.CXX_CATCH_STMT}
LOOPS = {K.FOR_STMT, K.WHILE_STMT, K.DO_STMT, K.CXX_FOR_RANGE_STMT}
REFERENCES = {T.LVALUEREFERENCE, T.RVALUEREFERENCE}
ARRAYS = {T.CONSTANTARRAY, T.INCOMPLETEARRAY, T.VARIABLEARRAY, T.DEPENDENTSIZEDARRAY}
CASTS = {K.CSTYLE_CAST_EXPR, K.CXX_STATIC_CAST_EXPR, K.CXX_CONST_CAST_EXPR, K.CXX_REINTERPRET_CAST_EXPR,
         K.CXX_DYNAMIC_CAST_EXPR}
ASSIGNMENTS = {"=", "+=", "-=", "*=", "/=", "%=", "&=", "|=", "^=", "<<=", ">>="}
# Python's exception classes outside the Exception family: a `matches` test on one of them lets cancellation in.
BASE_ONLY = {"PyExc_BaseException", "PyExc_BaseExceptionGroup", "PyExc_GeneratorExit", "PyExc_KeyboardInterrupt",
             "PyExc_SystemExit"}


def compiler_include_dirs():
    """The compiler's own header search path, in its order (libstdc++, its builtin headers, the system's)."""
    compiler = os.environ.get("CXX") or "c++"
    done = subprocess.run([compiler, "-xc++", "-std=c++20", "-E", "-v", "-"], stdin=subprocess.DEVNULL,
                          capture_output=True, text=True, check=True)
    lines = done.stderr.splitlines()
    start = lines.index("#include <...> search starts here:") + 1
    return [line.strip() for line in lines[start:lines.index("End of search list.")]]


def parse_arguments():
    # -nostdinc: the wheel's libclang ships without clang's builtin headers (stddef.h, ...), so the
    # compiler's, which the build uses anyway, stand in for them.
    arguments = ["-xc++", "-std=c++20", f"-I{SRC}", "-isystem", sysconfig.get_paths()["include"], "-nostdinc"]
    for directory in compiler_include_dirs():
        arguments += ["-isystem", directory]
    return arguments


@functools.cache
def coroutine_words(name):
    """Where a coroutine keyword may stand in file `name` (comments and strings too): what holds none holds no
    coroutine body and is not looked into."""
    return [m.start() for m in re.finditer(rb"\bco_(?:await|return|yield)\b", Path(name).read_bytes())]


def may_hold_coroutine(cursor):
    start, end = cursor.extent.start, cursor.extent.end
    return start.file is not None and any(start.offset <= o < end.offset for o in coroutine_words(start.file.name))


@functools.cache
def in_project(name):
    return Path(name).resolve().is_relative_to(SRC)


def precompile(arguments, directory):
    """Python's and the standard library's headers that the project includes, precompiled once for every file
    checked: they are most of what each file takes to parse. Returns the arguments that use them."""
    included = sorted({name for path in SRC.rglob("*") if path.suffix in (".h", ".cpp")
                       for name in re.findall(r"^#include <([^>]+)>", path.read_text(encoding="utf-8"), re.M)})
    header = Path(directory) / "system.h"
    # py.h defines PY_SSIZE_T_CLEAN before it includes Python.h; so does this.
    header.write_text("#define PY_SSIZE_T_CLEAN\n" + "".join(f"#include <{name}>\n" for name in included))
    unit = Unit(str(header), ["-xc++-header" if a == "-xc++" else a for a in arguments])
    errors = unit.errors()
    if errors:
        raise ParseError(errors)
    unit.tu.save(str(header.with_suffix(".pch")))
    return arguments + ["-include-pch", str(header.with_suffix(".pch"))]


class ParseError(Exception):
    pass


def qualified_name(declaration):
    parts = []
    while declaration is not None and declaration.kind != K.TRANSLATION_UNIT:
        parts.append(declaration.spelling)
        declaration = declaration.semantic_parent
    return "::".join(reversed(parts))


def children(cursor):
    return list(cursor.get_children())


def unwrapped(expression):
    """The expression under implicit conversions and parentheses."""
    while expression.kind in (K.UNEXPOSED_EXPR, K.PAREN_EXPR) and len(children(expression)) == 1:
        expression = children(expression)[0]
    return expression


def tokens(cursor):
    return [token.spelling for token in cursor.get_tokens()]


class Unit:
    """One parsed file and what it holds."""

    def __init__(self, path, arguments):
        self.path = path
        self.tu = cindex.Index.create().parse(path, args=arguments)
        self.held = {}  # canonical type spelling -> the held type's name, or None

    def errors(self):
        return [str(d) for d in self.tu.diagnostics if d.severity >= cindex.Diagnostic.Error]

    # --- types ------------------------------------------------------------------------------------

    def holds(self, type_, through_arguments=True):
        """The name of the `Obj` or `Error` that a value of `type_` holds, or None."""
        type_ = type_.get_canonical()
        if type_.kind in ARRAYS:
            return self.holds(type_.element_type)
        if type_.kind != T.RECORD:
            return None  # references and pointers own nothing; scalars hold nothing
        key = (type_.spelling, through_arguments)
        if key not in self.held:
            self.held[key] = None  # a type that holds itself through a pointer is not a cycle here
            self.held[key] = self.record_holds(type_, through_arguments)
        return self.held[key]

    def record_holds(self, type_, through_arguments):
        declaration = type_.get_declaration()
        name = qualified_name(declaration)
        if name in HOLDERS:
            return name
        if name in VISIBLE:
            return None
        parts = []
        if through_arguments:  # a container holds its items through pointers its fields hide
            parts += [type_.get_template_argument_type(i) for i in range(max(type_.get_num_template_arguments(), 0))]
        parts += [field.type for field in type_.get_fields()]
        parts += [base.type for base in declaration.get_children() if base.kind == K.CXX_BASE_SPECIFIER]
        return next(filter(None, map(self.holds, parts)), None)

    # --- coroutine bodies -------------------------------------------------------------------------------

    def offences(self):
        """(file, line, message) of every offence in the file and in the project's headers it includes."""
        found = set()

        def visit(cursor):
            for child in cursor.get_children():
                file = child.location.file
                if file is None or not (file.name == self.tu.spelling or in_project(file.name)):
                    continue
                if child.kind in CONTAINERS:
                    visit(child)
                elif may_hold_coroutine(child):
                    found.update(self.function(child) if child.kind in FUNCTIONS else self.in_lambdas(child))

        visit(self.tu.cursor)
        return found

    def function(self, function):
        """Offences of one function, and of the lambdas in it."""
        parts = children(function)
        body = parts[-1] if parts else None
        if body is None or body.kind not in (K.COMPOUND_STMT, K.UNEXPOSED_STMT, K.CXX_TRY_STMT):
            return []
        if body.kind == K.UNEXPOSED_STMT:  # a coroutine's body: the user's statements come first
            body = children(body)[0]
        elif function.kind == K.LAMBDA_EXPR or function.result_type.get_canonical().spelling != "rt::Coro":
            return self.in_lambdas(body)
        return Coroutine(self, function, body).offences()

    def in_lambdas(self, cursor):
        """Offences of the coroutine lambdas in `cursor`, however deep."""
        found = []
        for child in cursor.get_children():
            if child.kind == K.LAMBDA_EXPR:
                found += self.function(child) if may_hold_coroutine(child) else []
            else:
                found += self.in_lambdas(child)
        return found


class Coroutine:
    """The checks of one coroutine body."""

    def __init__(self, unit, function, body):
        self.unit, self.function, self.body = unit, function, body
        self.file = function.location.file.name
        self.nested = []      # the lambdas in the body, each its own function
        self.held = []        # (name, type, declared at, scope end, line) of what the body keeps
        self.handlers = []
        awaits, self.returns = set(), []
        for token in body.get_tokens():
            if token.spelling == "co_await":
                awaits.add(token.extent.start.offset)
            elif token.spelling == "co_return":
                self.returns.append(token.extent.start.offset)
        self.all_awaits = awaits
        self.walk(body, body.extent.end.offset, own=True)
        inner = [(l.extent.start.offset, l.extent.end.offset) for l in self.nested]
        self.awaits = sorted(o for o in awaits if not any(start <= o < end for start, end in inner))
        for parameter in function.get_children():
            if parameter.kind == K.PARM_DECL:
                self.keep(parameter, parameter.type, body.extent.start.offset, body.extent.end.offset)

    def walk(self, cursor, scope_end, own):
        for child in cursor.get_children():
            kind = child.kind
            if kind == K.LAMBDA_EXPR:
                self.nested.append(child)
                # a lambda is a function of its own; its handlers still run inside this body
                self.walk(child, scope_end, own=False)
                continue
            if kind == K.CXX_CATCH_STMT:
                self.handlers.append(child)
            if not own:
                self.walk(child, child.extent.end.offset if kind in SCOPES else scope_end, own)
                continue
            if kind == K.VAR_DECL or (kind == K.UNEXPOSED_DECL and child.spelling.startswith("[")):
                if child.storage_class not in (cindex.StorageClass.STATIC, cindex.StorageClass.EXTERN) and \
                        child.tls_kind == cindex.TLSKind.NONE:  # what is not in the frame
                    self.variable(child, scope_end)
            elif kind == K.CXX_FOR_RANGE_STMT:
                self.range_for(child)
            self.walk(child, child.extent.end.offset if kind in SCOPES else scope_end, own)

    # --- expressions --------------------------------------------------------------------------------

    def temporary(self, expression):
        """Whether a reference bound to `expression` binds (and so keeps alive) a temporary. What is not
        known to designate an object that lives elsewhere counts as a temporary."""
        kind, parts = expression.kind, children(expression)
        if kind in (K.UNEXPOSED_EXPR, K.PAREN_EXPR, K.INIT_LIST_EXPR):  # `r{x}` binds to x as `r = x` does
            if expression.extent.start.offset in self.all_awaits:
                return True  # what `co_await` gives back is a value
            return len(parts) != 1 or self.temporary(parts[0])
        if kind == K.DECL_REF_EXPR or kind == K.ARRAY_SUBSCRIPT_EXPR:
            return False
        if kind == K.MEMBER_REF_EXPR:  # a field of a temporary is part of that temporary
            return bool(parts) and parts[0].type.get_canonical().kind != T.POINTER and self.temporary(parts[0])
        if kind == K.CALL_EXPR:
            callee = expression.referenced
            return callee is None or callee.kind == K.CONSTRUCTOR or \
                callee.result_type.get_canonical().kind not in REFERENCES
        if kind == K.UNARY_OPERATOR:
            return tokens(expression)[0] not in ("*", "++", "--")
        if kind == K.CONDITIONAL_OPERATOR:
            return any(self.temporary(branch) for branch in parts[1:])
        if kind == K.BINARY_OPERATOR:
            operator = next(t.spelling for t in expression.get_tokens()
                            if t.extent.start.offset >= parts[0].extent.end.offset)
            return self.temporary(parts[1]) if operator == "," else operator not in ASSIGNMENTS
        if kind in CASTS:  # a cast to a reference designates its operand
            written = tokens(expression)
            closing = written.index(">" if kind != K.CSTYLE_CAST_EXPR else ")")
            return written[closing - 1] not in ("&", "&&") or self.temporary(parts[-1])
        return True

    def keep(self, cursor, type_, after, scope_end, what=None):
        held = self.unit.holds(type_)
        if held:
            self.held.append((what or f"`{cursor.spelling}`", held, after, scope_end, cursor.location.line))

    def variable(self, variable, scope_end):
        type_ = variable.type.get_canonical()
        if type_.kind not in REFERENCES:
            self.keep(variable, type_, variable.extent.end.offset, scope_end)
            return
        initialiser = next((c for c in reversed(children(variable)) if c.kind.is_expression()), None)
        if initialiser is not None and self.temporary(initialiser):
            self.keep(variable, type_.get_pointee(), variable.extent.end.offset, scope_end,
                      f"`{variable.spelling}` binds a temporary that")

    def range_for(self, loop):
        """The hidden variables of `for (x : range)`: the range, kept when it is a temporary, and its iterator."""
        variable, range_, _ = children(loop)[-3:]
        end = loop.extent.end.offset
        if self.temporary(range_):
            self.keep(range_, range_.type, range_.extent.end.offset, end, "the temporary range of this loop")
        begin = next((c for c in variable.walk_preorder() if c.kind == K.DECL_REF_EXPR and
                      c.spelling.startswith("__begin")), None)
        if begin is not None and self.unit.holds(begin.type, through_arguments=False):
            self.keep(range_, begin.type, range_.extent.end.offset, end, "the iterator of this loop")

    def offences(self):
        found = []
        for what, held, after, scope_end, line in self.held:
            if any(after < o < scope_end for o in self.awaits):
                found.append((self.file, line, f"{what} holds an {held} across a co_await, where the collector "
                              "cannot see it; make it an rt::Local, or end its scope before the await"))
        for handler in self.handlers:
            problem = self.handler_problem(handler)
            if problem:
                found.append((self.file, handler.location.line, problem))
        for lambda_ in self.nested:
            found += self.unit.function(lambda_) if may_hold_coroutine(lambda_) else []
        return found

    # --- handlers -----------------------------------------------------------------------------------

    def handler_problem(self, handler):
        parts = children(handler)
        caught, block = (parts[0], parts[1]) if len(parts) == 2 else (None, parts[0])
        if caught is not None:
            type_ = caught.type.get_canonical()
            if type_.kind in REFERENCES:
                type_ = type_.get_pointee()
            if qualified_name(type_.get_declaration()) != "rt::Error":
                return None
        statements = children(block)
        if caught is not None and statements and self.lets_non_exceptions_out(statements[0], caught):
            return None
        start, end = handler.extent.start.offset, handler.extent.end.offset
        if statements and self.rethrow(statements[-1]) and not self.leaves(block, loops=0, switches=0) and \
                not any(start <= o < end for o in self.returns):
            return None
        what = "rt::Error" if caught is not None else "..."
        return (f"a handler of {what} in a coroutine body must let CancelledError and GeneratorExit through: "
                "begin it with `if (!e.is_exception()) throw;`, or end it with `throw;`")

    @staticmethod
    def rethrow(statement):
        return statement.kind == K.CXX_THROW_EXPR and not children(statement)

    def lets_non_exceptions_out(self, statement, caught):
        """`if (!e.is_exception()) throw;`, or `if (!e.matches(PyExc_X)) throw;` with X an Exception."""
        parts = children(statement)
        if statement.kind != K.IF_STMT or len(parts) != 2:
            return False
        condition, then = parts
        if then.kind == K.COMPOUND_STMT and len(children(then)) == 1:
            then = children(then)[0]
        if not self.rethrow(then) or condition.kind != K.UNARY_OPERATOR or tokens(condition)[0] != "!":
            return False
        test = unwrapped(children(condition)[0])
        if test.kind != K.CALL_EXPR or test.referenced is None:
            return False
        method = qualified_name(test.referenced)
        member, *arguments = map(unwrapped, children(test))
        on = unwrapped(children(member)[0]) if member.kind == K.MEMBER_REF_EXPR and children(member) else None
        if on is None or on.kind != K.DECL_REF_EXPR or on.referenced != caught:
            return False
        if method == "rt::Error::is_exception":
            return True
        return method == "rt::Error::matches" and len(arguments) == 1 and arguments[0].kind == K.DECL_REF_EXPR \
            and arguments[0].spelling.startswith("PyExc_") and arguments[0].spelling not in BASE_ONLY

    def leaves(self, cursor, loops, switches):
        """Whether a statement in `cursor`, part of a handler, leaves it other than by rethrowing what it caught
        (a `co_return` is told by its token)."""
        for child in cursor.get_children():
            kind = child.kind
            if kind in (K.RETURN_STMT, K.GOTO_STMT, K.INDIRECT_GOTO_STMT) or \
                    (kind == K.CXX_THROW_EXPR and children(child)) or \
                    (kind == K.BREAK_STMT and not loops + switches) or (kind == K.CONTINUE_STMT and not loops):
                return True
            if kind != K.LAMBDA_EXPR and self.leaves(child, loops + (kind in LOOPS), switches + (kind == K.SWITCH_STMT)):
                return True
        return False


def check(path, arguments):
    try:
        unit = Unit(path, arguments)
    except cindex.TranslationUnitLoadError:
        return [], [f"{path}: libclang could not load it (a missing or unreadable file)"]
    errors = unit.errors()
    return ([], errors) if errors else (unit.offences(), [])


def main(paths):
    try:
        cindex.conf.lib  # the shared library itself, which the binding loads on first use
    except cindex.LibclangError as error:
        refuse_without_libclang(error)
    try:
        arguments = parse_arguments()
    except (OSError, subprocess.CalledProcessError, ValueError) as error:
        print(f"check_coroutine_locals: cannot read the compiler's header search path: {error}", file=sys.stderr)
        return 2
    # Only the workers run libclang, and they are started afresh rather than forked: a fork taken while the
    # pool's own threads hold a lock can hang the child.
    workers = min(len(paths), os.process_cpu_count() or 1) or 1
    with tempfile.TemporaryDirectory() as scratch, concurrent.futures.ProcessPoolExecutor(
            workers, mp_context=multiprocessing.get_context("spawn")) as pool:
        try:
            arguments = pool.submit(precompile, arguments, scratch).result()
        except ParseError as error:
            results = [([], error.args[0])]
        else:
            results = list(pool.map(check, paths, [arguments] * len(paths)))
    found = sorted({finding for findings, _ in results for finding in findings})
    errors = [error for _, file_errors in results for error in file_errors]
    for file, line, message in found:
        print(f"{file}:{line}: {message}")
    for error in errors:
        print(error, file=sys.stderr)
    if errors:
        print("check_coroutine_locals: a file could not be parsed, so nothing in it was checked", file=sys.stderr)
        return 2
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
