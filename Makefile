# Thin glue over pip and CMake. PYTHON picks the CPython 3.11 to build for and test with.
PYTHON ?= python3.11
VENV   ?= .venv
BUILD  ?= build
PY     := $(VENV)/bin/python
# The venv's cmake and ninja come first.
export PATH := $(abspath $(VENV))/bin:$(PATH)

I386   := tools/i386-root run $(MAKE) PYTHON=python3.11 VENV=.venv-i386 BUILD=build-i386

.PHONY: build test test-here demo clean build-i386 test-i386 check-sanitize bench wheel wheel-here sdist \
        addon addon-i386 test-odoo test-odoo-i386 load-odoo load-odoo-i386 bench-odoo

# The venv holds the build requirements and the dev tools listed in pyproject.toml.
$(VENV)/.ready: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -m pip install -q $$($(PY) -c 'import tomllib; p = tomllib.load(open("pyproject.toml", "rb")); print(*p["build-system"]["requires"], *p["project"]["optional-dependencies"]["dev"])')
	touch $@

CONFIGURE = cmake -S . -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
# The builds that get tested and shipped use zig's compiler (tools/zig-c++), which
# targets glibc 2.17; the sanitizer build stays on the system's g++.
ZIG_CXX := $(abspath tools/zig-c++)
export ZIG_PYTHON := $(abspath $(PY))

build: $(VENV)/.ready
	$(CONFIGURE) -B $(BUILD) -DCMAKE_CXX_COMPILER=$(ZIG_CXX)
	cmake --build $(BUILD)

# Both architectures: here, then in the 32-bit x86 root.
test: test-here test-i386

test-here: build wheel-here sdist
	VQ_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest

# A wheel for this machine's architecture in dist/, tagged manylinux2014, holding
# the very binary that `make build` made and the tests run against: the wheel's
# build reuses that build folder, and finds nothing to rebuild.
wheel-here: build
	rm -rf $(BUILD)/wheel && mkdir -p dist
	$(PY) -m pip wheel -q --no-deps --no-build-isolation -w $(BUILD)/wheel \
		--config-settings=build-dir=$(BUILD) --config-settings=cmake.define.CMAKE_CXX_COMPILER=$(ZIG_CXX) .
	$(PY) -m auditwheel repair --plat manylinux2014_$$(uname -m) -w dist $(BUILD)/wheel/*.whl

# The source distribution: what `pip install` builds from where no wheel fits.
sdist: $(VENV)/.ready
	$(PY) -m build --sdist --no-isolation --outdir dist .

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

# The Odoo addon, installable as it is: the addon's source with this architecture's
# binary inside. Odoo 18 calls the list view "list" where 17 calls it "tree".
ODOO_SRC ?= /var/cache/vq_base_data_cbase/odoo-17.0
ODOO_SERIES ?= $(or $(shell tools/odoo-host series $(ODOO_SRC) 2>/dev/null),17.0)
ADDON_OUT ?= dist/addon
addon: build
	rm -rf $(ADDON_OUT) && mkdir -p $(ADDON_OUT)
	cp -r addon/vq_base_data $(ADDON_OUT)/
	cp $(BUILD)/vq_base_data_cbase*.so $(ADDON_OUT)/vq_base_data/
ifeq ($(ODOO_SERIES),18.0)
	sed -i -e 's/<tree>/<list>/; s/<\/tree>/<\/list>/; s/>tree,form</>list,form</' \
		$(ADDON_OUT)/vq_base_data/views/bill_type_views.xml
endif

addon-i386:
	$(I386) addon ADDON_OUT=dist/addon-i386

# Odoo's own test runner on the addon, twice: with the binary in the addon
# folder, and with the module pip-installed (the addon without its binary).
# ODOO_SRC: an Odoo 17.0 or 18.0 source tree (see README).
ODOO_PYTHON ?= venv
test-odoo: addon wheel-here
	rm -rf $(BUILD)/addon-pip && mkdir -p $(BUILD)/addon-pip
	cp -r $(ADDON_OUT)/vq_base_data $(BUILD)/addon-pip/
	rm $(BUILD)/addon-pip/vq_base_data/vq_base_data_cbase*.so
	ODOO_PYTHON=$(ODOO_PYTHON) VQ_WHEEL=$$(ls dist/vq_base_data_cbase-*$$(uname -m).whl) \
		tools/odoo-host test $(ODOO_SRC) $(ADDON_OUT) $(BUILD)/addon-pip

# The same in the 32-bit root, with Debian 12's python3 packages and PostgreSQL.
I386_ODOO = I386_BINDS="$(realpath $(ODOO_SRC))" $(I386) ODOO_SRC=$(realpath $(ODOO_SRC)) \
	ODOO_PYTHON=system ADDON_OUT=dist/addon-i386
test-odoo-i386:
	$(I386_ODOO) test-odoo

# Concurrent XML-RPC clients creating records through an Odoo server with worker
# processes, checked from the database (tools/odoo_load.py).
LOAD_ARGS ?= --clients 8 --records 2000
SERVE = ODOO_PYTHON=$(ODOO_PYTHON) ODOO_WORKERS=4 tools/odoo-host serve $(ODOO_SRC)
load-odoo: addon
	$(SERVE) $(ADDON_OUT) vq_load=vq_base_data -- sh -c '"$$ODOO_PY" tools/odoo_load.py vq_load $(LOAD_ARGS)'

load-odoo-i386:
	$(I386_ODOO) load-odoo

# The compiled addon against its plain-Python twin (bench/addons), side by side.
bench-odoo: addon
	$(SERVE) $(ADDON_OUT),bench/addons \
		vq_bench_c=vq_base_data,vq_bench_batch vq_bench_py=vq_base_data_py,vq_bench_batch -- \
		sh -c '"$$ODOO_PY" bench/bench_odoo.py vq_bench_c vq_bench_py'

clean:
	rm -rf build build-i386 build-asan dist .venv .venv-i386
