# Thin glue over pip and CMake. PYTHON picks the CPython 3.11 to build for and test with.
PYTHON ?= python3.11
VENV   ?= .venv
BUILD  ?= build
PY     := $(VENV)/bin/python
# The venv's cmake and ninja come first.
export PATH := $(abspath $(VENV))/bin:$(PATH)

I386   := tools/i386-root run $(MAKE) PYTHON=python3.11 VENV=.venv-i386 BUILD=build-i386

.PHONY: build test test-here demo clean build-i386 test-i386 check-sanitize bench wheel wheel-here

# The venv holds the build requirements and the dev tools listed in pyproject.toml.
$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q $$($(PY) -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb")); print(*p["build-system"]["requires"], *p["project"]["optional-dependencies"]["dev"])')
	touch $@

CONFIGURE = cmake -S . -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)

build: $(VENV)/.ready
	$(CONFIGURE) -B $(BUILD)
	cmake --build $(BUILD)

# Both architectures: here, then in the 32-bit x86 root.
test: test-here test-i386

test-here: build wheel-here
	VQ_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest

# A wheel for this machine's architecture in dist/, tagged by auditwheel with the
# oldest manylinux platform that its symbol versions allow.
wheel-here: $(VENV)/.ready
	rm -rf $(BUILD)/wheel && mkdir -p dist
	$(PY) -m pip wheel -q --no-deps -w $(BUILD)/wheel .
	$(PY) -m auditwheel repair -w dist $(BUILD)/wheel/*.whl

# Wheels for x86_64 and, from the 32-bit root, i686.
wheel: wheel-here
	$(I386) wheel-here

# The tests again under ASan and UBSan, and the demo under valgrind (tools/check-sanitize).
check-sanitize: $(VENV)/.ready
	$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON
	cmake --build build-asan
	tools/check-sanitize $(PY) build-asan $(BUILD)

build-i386:
	$(I386) build

test-i386:
	$(I386) test-here

demo: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) demo/bill_type.py

# Module against plain Python, side by side; prints a table of ratios.
bench: build
	PYTHONPATH=$(abspath $(BUILD)):$(abspath demo) $(PY) bench/bench.py

clean:
	rm -rf build build-i386 build-asan dist .venv .venv-i386
