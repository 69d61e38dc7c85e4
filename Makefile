# Thin glue over pip and CMake. PYTHON picks the CPython 3.11 to build for and test with.
PYTHON ?= python3.11
VENV   ?= .venv
BUILD  ?= build
PY     := $(VENV)/bin/python

.PHONY: build test demo clean

# The venv holds the build requirements and the dev tools listed in pyproject.toml.
$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q $$($(PY) -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb")); print(*p["build-system"]["requires"], *p["project"]["optional-dependencies"]["dev"])')
	touch $@

build: $(VENV)/.ready
	$(PY) -m cmake -S . -B $(BUILD) -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) \
	  -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
	$(PY) -m cmake --build $(BUILD)

test: build
	VQ_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest

demo: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) demo/bill_type.py

clean:
	rm -rf $(BUILD) $(VENV)
