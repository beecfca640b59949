# Set-up, build, tests and demo from a fresh clone: `make test`, `make demo`.
PYTHON_313 ?= $(shell pyenv prefix 3.13.0 2>/dev/null)/bin/python3.13
VENV ?= .venv
PY := $(VENV)/bin/python
PIP := $(PY) -m pip --disable-pip-version-check -q

.PHONY: venv build test demo sanitize bench clean

$(VENV)/.ready: requirements-dev.txt siblings/pyproject.toml
	test -x "$(PYTHON_313)" || { echo "Python 3.13 not found (set PYTHON_313)"; exit 1; }
	$(PYTHON_313) -m venv $(VENV)
	$(PIP) install -r requirements-dev.txt
	$(PIP) install ./siblings
	touch $@

venv: $(VENV)/.ready

build: venv
	$(PIP) install --no-build-isolation --no-deps .

test: build
	$(PY) -m pytest -q

demo: build
	$(PY) examples/quickstart.py
	$(PY) examples/presets.py

# The same suite against an AddressSanitizer and UndefinedBehaviorSanitizer build.
sanitize: venv
	bash tools/sanitize.sh

bench: build
	for b in bench/bench_*.py; do $(PY) $$b || exit 1; done

clean:
	rm -rf build $(VENV)
