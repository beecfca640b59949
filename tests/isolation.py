"""Running a case in a forked child, so that a crash fails the test instead of ending the whole run."""

import os
import pickle
import signal
import warnings


def run_isolated(case):
    """Returns what `case()` returns (it must pickle), or re-raises as AssertionError what it raised; a child
    that dies (a segfault, an abort) fails with the signal that killed it."""
    read_end, write_end = os.pipe()
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", DeprecationWarning)  # fork beside idle threads of earlier tests
        pid = os.fork()
    if pid == 0:
        status = 0
        try:
            os.close(read_end)
            try:
                outcome = ("returned", case())
            except BaseException as error:
                outcome = ("raised", f"{type(error).__name__}: {error}")
            with os.fdopen(write_end, "wb") as out:
                pickle.dump(outcome, out)
        except BaseException:
            status = 1
        finally:
            os._exit(status)
    os.close(write_end)
    with os.fdopen(read_end, "rb") as data:
        report = data.read()
    _, status = os.waitpid(pid, 0)
    if os.WIFSIGNALED(status):
        raise AssertionError(f"the case crashed the interpreter ({signal.Signals(os.WTERMSIG(status)).name})")
    assert os.WEXITSTATUS(status) == 0 and report, "the case's outcome could not be reported"
    kind, value = pickle.loads(report)
    if kind == "raised":
        raise AssertionError(f"the case raised {value}")
    return value
