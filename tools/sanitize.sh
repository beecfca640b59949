#!/usr/bin/env bash
# Runs the whole test suite against an AddressSanitizer + UndefinedBehaviorSanitizer build of the extension.
#
# The build lives apart from the normal one (environment .venv-sanitize, build directory build/sanitize),
# so `make test` and this pass never overwrite each other. The interpreter itself is not instrumented: the
# sanitizer runtimes are preloaded so they come first in the process, and PYTHONMALLOC=malloc sends every
# Python allocation through the malloc that ASan watches. Leak detection stays off: the interpreter
# deliberately keeps memory until exit. Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."

venv=.venv-sanitize
py="$venv/bin/python"

make --no-print-directory venv VENV="$venv"
ORVO_SANITIZE=ON ORVO_CHECK_COROUTINES=ON "$py" -m pip --disable-pip-version-check -q install \
    --no-build-isolation --no-deps --config-settings=build-dir=build/sanitize .

so=$("$py" -c 'import importlib.util; print(importlib.util.find_spec("orvo_rag").origin)')
# grep reads the whole listing (no -q): stopping early would kill nm with SIGPIPE and fail the pipeline.
if ! nm -D "$so" | grep '__asan_' > /dev/null; then
    echo "sanitize: $so is not instrumented (ORVO_SANITIZE did not reach the build)" >&2
    exit 1
fi

libasan=$(g++ -print-file-name=libasan.so)
libubsan=$(g++ -print-file-name=libubsan.so)
for lib in "$libasan" "$libubsan"; do
    if [[ ! -e "$lib" ]]; then
        echo "sanitize: sanitizer runtime not found ($lib); install the compiler's libasan/libubsan" >&2
        exit 1
    fi
done

log=$(mktemp)
trap 'rm -f "$log"' EXIT
set +e
LD_PRELOAD="$libasan:$libubsan" \
ASAN_OPTIONS=detect_leaks=0 \
UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
PYTHONMALLOC=malloc \
    "$py" -m pytest -q -p no:cacheprovider "$@" 2>&1 | tee "$log"
status=${PIPESTATUS[0]}
set -e

# A report printed by a subprocess, or one that did not stop the run, still fails the pass.
if grep -q -e 'ERROR: AddressSanitizer' -e 'runtime error:' "$log"; then
    echo "sanitize: sanitizer report found in the output" >&2
    exit 1
fi
if [[ $status -eq 5 ]]; then
    echo "sanitize: no tests were collected"
    exit 0
fi
exit "$status"
