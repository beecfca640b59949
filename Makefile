# Set-up, build, tests and demo from a fresh clone: `make test`, `make demo`.
#
# Python 3.13 comes from pyenv (any 3.13.x it has), else from `python3.13` on PATH; override with
# `make test PYTHON_313=/path/to/python3.13`.
PYTHON_313 ?= $(or $(wildcard $(shell pyenv prefix 3.13 2>/dev/null)/bin/python3.13),$(shell command -v python3.13 2>/dev/null))
VENV ?= .venv
PY := $(VENV)/bin/python
PIP_OPTIONS := --disable-pip-version-check -q
PIP := $(PY) -m pip $(PIP_OPTIONS)

.PHONY: venv build test demo user-install sanitize bench differential format clean

NEED_PYTHON_313 = @test -n "$(PYTHON_313)" && test -x "$(PYTHON_313)" || { echo "Python 3.13 not found: install it with pyenv, or set PYTHON_313"; exit 1; }

# The environment: pinned tools and dependencies (constraints.txt fixes every transitive version too),
# and the stand-ins for the sibling packages, which tests and the demo run on.
$(VENV)/.ready: requirements-dev.txt constraints.txt siblings/pyproject.toml
	$(NEED_PYTHON_313)
	$(PYTHON_313) -m venv $(VENV)
	$(PIP) install -r requirements-dev.txt -c constraints.txt
	$(PIP) install -c constraints.txt ./siblings
	touch $@

venv: $(VENV)/.ready

# Builds the extension (incrementally, in build/) and installs it into the environment, with the maintainers'
# coroutine check on: it needs libclang, which the environment has and a user's isolated build does not.
build: venv
	ORVO_CHECK_COROUTINES=ON $(PIP) install --no-build-isolation --no-deps .

# Exit status 5 means pytest collected nothing, which is not a failure of the code under test.
test: build
	$(PY) -m pytest -q || test $$? -eq 5

demo: build
	$(PY) examples/quickstart.py
	$(PY) examples/presets.py

# A user's install from source: the checkout's files as git sees them (tracked and new, not ignored) copied
# to $(USER_INSTALL)/src, then one plain `pip install` of that copy into a fresh environment that holds the
# stand-ins. pip builds it in its isolated build environment, from what pyproject.toml declares, so without
# the maintainers' coroutine check. The quickstart then runs on what was installed. constraints.txt pins the
# runtime dependencies' own dependencies, as for every environment here.
USER_INSTALL := build/user-install
USER_PIP := $(USER_INSTALL)/venv/bin/python -m pip $(PIP_OPTIONS)
user-install:
	$(NEED_PYTHON_313)
	rm -rf $(USER_INSTALL) && mkdir -p $(USER_INSTALL)/src
	git ls-files -z --cached --others --exclude-standard \
	    | tar --null --ignore-failed-read -T - -cf - | tar -xf - -C $(USER_INSTALL)/src
	$(PYTHON_313) -m venv $(USER_INSTALL)/venv
	$(USER_PIP) install -c constraints.txt ./siblings
	$(USER_PIP) install -c constraints.txt $(USER_INSTALL)/src
	cd $(USER_INSTALL)/src && ../venv/bin/python examples/quickstart.py

# The same suite against an AddressSanitizer and UndefinedBehaviorSanitizer build, in its own
# environment (.venv-sanitize) and build directory (build/sanitize).
sanitize:
	bash tools/sanitize.sh

bench: build
	@for b in bench/bench_*.py; do test -e "$$b" || continue; $(PY) "$$b" || exit 1; done

# The differential coroutine test (a native coroutine beside its `async def` twin) run long: the suite runs
# a bounded number of examples, this runs DIFFERENTIAL_EXAMPLES of them.
DIFFERENTIAL_EXAMPLES ?= 5000
differential: build
	ORVO_DIFFERENTIAL_EXAMPLES=$(DIFFERENTIAL_EXAMPLES) $(PY) -m pytest -q tests/test_coroutine_differential.py

# Rewrites every C++ file under src/ in the house style (.clang-format), whether git tracks it yet or not.
format: venv
	find src -name '*.cpp' -o -name '*.h' | xargs $(VENV)/bin/clang-format -i

clean:
	rm -rf build $(VENV) .venv-sanitize
