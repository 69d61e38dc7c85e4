# Thin glue over pip and CMake. PYTHON picks the CPython 3.11 to build for and test with.
PYTHON ?= python3.11
VENV   ?= .venv
BUILD  ?= build
PY     := $(VENV)/bin/python
# The venv's cmake and ninja come first.
export PATH := $(abspath $(VENV))/bin:$(PATH)

I386   := tools/i386-root run $(MAKE) PYTHON=python3.11 VENV=.venv-i386 BUILD=build-i386

.PHONY: build test test-here test-pythons test-python demo clean build-i386 test-i386 check-sanitize bench wheel wheel-here sdist \
        addon addon-i386 addon-wheel addon-wheel-here test-odoo test-odoo-i386 pot lint-addon \
        load-odoo load-odoo-i386 chaos-odoo chaos-odoo-i386 bench-odoo need-odoo odoo-addon first-run

# The venv holds the build requirements and the `build` tools listed in
# pyproject.toml (.built), then the `dev` tools that the tests need (.ready).
# Python 3.10 reads it with tomli, the package that became its tomllib.
EXTRA = $$($(PY) -c 'import sys; t = __import__("tomllib" if sys.version_info >= (3, 11) else "tomli"); \
	p = t.load(open("pyproject.toml", "rb")); print(*$(1))')
$(VENV)/.built: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -c 'import sys; sys.exit(sys.version_info < (3, 11))' || $(PY) -m pip install -q "tomli>=2,<3"
	$(PY) -m pip install -q $(call EXTRA,p["build-system"]["requires"] + p["project"]["optional-dependencies"]["build"])
	touch $@
$(VENV)/.ready: $(VENV)/.built
	$(PY) -m pip install -q $(call EXTRA,p["project"]["optional-dependencies"]["dev"])
	touch $@

CONFIGURE = cmake -S . -G Ninja -DPython_EXECUTABLE=$(abspath $(PY)) -Dpybind11_DIR=$$($(PY) -m pybind11 --cmakedir)
# The builds that get tested and shipped use zig's compiler (tools/zig-c++), which
# targets glibc 2.17; the sanitizer build stays on the system's g++.
ZIG_CXX := $(abspath tools/zig-c++)
export ZIG_PYTHON := $(abspath $(PY))
# zig's caches, one per build folder: two builds sharing one can wait on each
# other's lock for ever (zig's issue 22453). Builds that run one after another
# may share one (test-pythons does), and then compile zig's libc++ only once.
ZIG_CACHE ?= $(abspath $(BUILD))/zig-cache
export ZIG_GLOBAL_CACHE_DIR := $(ZIG_CACHE)
export ZIG_LOCAL_CACHE_DIR := $(ZIG_CACHE)

build: $(VENV)/.built
	$(CONFIGURE) -B $(BUILD) -DCMAKE_CXX_COMPILER=$(ZIG_CXX)
	cmake --build $(BUILD)

# Both architectures: here, then in the 32-bit x86 root; then this machine's
# other Pythons.
test: test-here test-i386 test-pythons

SUITE = VQ_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest $(PYTEST_ARGS)
test-here: build wheel-here sdist $(VENV)/.ready
	$(SUITE)

# The module's suite and wheel for each Python of tools/pythons.py on this
# architecture other than 3.11, one after another, each with a venv and build
# folder of its own (.venv-3.12, build-3.12), all with one zig cache. The sdist
# and the addon are the 3.11 run's: its suite builds the sdist on every Python,
# and the addon ships for 3.11 only.
OTHER_PYTHONS = $(filter-out 3.11,$(shell $(PYTHON) tools/pythons.py list))
# $(call PY_MAKE,<version>): make for that Python, with its venv and build folder.
PY_MAKE = $(MAKE) PYTHON=$$($(PYTHON) tools/pythons.py exe $(1)) VENV=.venv-$(1) BUILD=build-$(1) \
	ZIG_CACHE=$(abspath build-pythons)/zig-cache
test-pythons:
	$(PYTHON) tools/pythons.py exe $(OTHER_PYTHONS) > /dev/null
	for v in $(OTHER_PYTHONS); do $(call PY_MAKE,$$v) test-python || exit 1; done
test-python: build wheel-here $(VENV)/.ready
	$(SUITE) --ignore=tests/test_sdist.py --ignore=tests/test_addon_wheel.py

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

# The Odoo addon, installable as it is: one folder per series, dist/addon-<series>/,
# each the addon's source for that series with this architecture's binary inside.
SERIES    := 17.0 18.0 19.0
ADDON_OUT ?= dist/addon
ARCH      := $(shell uname -m)
ADDON_VERSION := 1.0.7
# $(call ADDON_WHEEL,<series>): the addon wheel of that series for this architecture.
ADDON_WHEEL = dist/odoo_addon_vq_base_data-$(1).$(ADDON_VERSION)-cp311-cp311-manylinux2014_$(ARCH).whl
addon: build
	for s in $(SERIES); do $(PY) tools/odoo_addon.py layout $$s $(BUILD)/vq_base_data_cbase*.so $(ADDON_OUT)-$$s || exit 1; done

addon-i386:
	$(I386) addon ADDON_OUT=dist/addon-i386

# Addon wheels (odoo-addon-vq_base_data), one per series for this architecture,
# holding the binary that the tests ran against; auditwheel must call them
# manylinux_2_17.
AUDITED = $(PY) -m auditwheel show $$w | tr '\n' ' ' | grep -q 'manylinux_2_17' \
	|| { echo "$$w: auditwheel does not call it manylinux_2_17" >&2; exit 1; }
addon-wheel-here: addon
	for s in $(SERIES); do \
		$(PY) tools/odoo_addon.py wheel $(ADDON_OUT)-$$s/vq_base_data manylinux2014_$(ARCH) dist || exit 1; \
		w=$(call ADDON_WHEEL,$$s); $(AUDITED); \
	done

# All six: 17.0, 18.0 and 19.0, x86_64 and (from the 32-bit root) i686.
addon-wheel: addon-wheel-here
	$(I386) addon-wheel-here ADDON_OUT=dist/addon-i386

# Targets that run Odoo need its source tree, whose series picks the addon folder.
ODOO_SRC ?=
need-odoo:
	@[ -n "$(ODOO_SRC)" ] || { echo "set ODOO_SRC to an Odoo 17.0, 18.0 or 19.0 source tree, e.g. make $(MAKECMDGOALS) ODOO_SRC=/path/to/odoo" >&2; exit 2; }
SERIES_OF = $$(tools/odoo-host series $(ODOO_SRC))

# The Python that runs Odoo: a cell of RUNS in tools/pythons.py for the
# tree's series (17.0 on 3.10 or 3.11; 18.0 and 19.0 on 3.11 or 3.12).
# ODOO_PYTHON: venv or system, by default the cell's.
ODOO_PY_VERSION ?= 3.11
ODOO_PYTHON ?=
ODOO_HOST = ODOO_PY_VERSION=$(ODOO_PY_VERSION) ODOO_PYTHON=$(ODOO_PYTHON) tools/odoo-host
ODOO_SHOTS = $(abspath $(BUILD))/odoo-pictures

# Odoo's own test runner on the addon. On 3.11, in three layouts: the addon
# folder with its binary; the folder without it and the module pip-installed;
# the addon wheel pip-installed, with no addons folder of ours on the path.
# On another Python, in one: the addon folder with that Python's binary beside
# the 3.11 one (ODOO_ADDONS), Odoo's Python importing the one of its version.
ifeq ($(ODOO_PY_VERSION),3.11)
ODOO_ADDONS = $(ADDON_OUT)
odoo-addon: addon
test-odoo: need-odoo addon-wheel-here wheel-here
	s=$(SERIES_OF) && rm -rf $(BUILD)/addon-pip && mkdir -p $(BUILD)/addon-pip \
	&& cp -r $(ADDON_OUT)-$$s/vq_base_data $(BUILD)/addon-pip/ && rm $(BUILD)/addon-pip/vq_base_data/vq_base_data_cbase*.so \
	&& VQ_WHEEL=$$(ls dist/vq_base_data_cbase-*-cp311-cp311-*$(ARCH).whl) ODOO_SHOTS=$(ODOO_SHOTS) \
		$(ODOO_HOST) test $(ODOO_SRC) $(ADDON_OUT)-$$s $(BUILD)/addon-pip $(call ADDON_WHEEL,$$s)
else
ODOO_ADDONS = build-$(ODOO_PY_VERSION)/addon
odoo-addon: addon
	$(call PY_MAKE,$(ODOO_PY_VERSION)) build
	for s in $(SERIES); do \
		rm -rf $(ODOO_ADDONS)-$$s && mkdir -p $(ODOO_ADDONS)-$$s && cp -r $(ADDON_OUT)-$$s/vq_base_data $(ODOO_ADDONS)-$$s/ \
		&& cp build-$(ODOO_PY_VERSION)/vq_base_data_cbase*.so $(ODOO_ADDONS)-$$s/vq_base_data/ || exit 1; \
	done
test-odoo: need-odoo odoo-addon
	ODOO_SHOTS=$(ODOO_SHOTS) $(ODOO_HOST) test $(ODOO_SRC) $(ODOO_ADDONS)-$(SERIES_OF)
endif

# The same in the 32-bit root, with Debian 12's python3 packages and PostgreSQL.
I386_ODOO = I386_BINDS="$(realpath $(ODOO_SRC))" $(I386) ODOO_SRC=$(realpath $(ODOO_SRC)) \
	ODOO_PYTHON=system ADDON_OUT=dist/addon-i386
test-odoo-i386: need-odoo
	$(I386_ODOO) test-odoo

# The addon's translation template, exported by Odoo from an installed database.
pot: need-odoo odoo-addon
	$(ODOO_HOST) pot $(ODOO_SRC) $(ODOO_ADDONS)-$(SERIES_OF) addon/vq_base_data/i18n/vq_base_data.pot

# pylint-odoo and the odoo-pre-commit-hooks checks at the versions that the
# ecosystem's addon-repository template pins per series, with its mandatory
# check set, on each series' folder. Needs no Odoo tree.
LINT_PINS_17.0 := pylint-odoo==9.0.4 oca-odoo-pre-commit-hooks==0.0.25
LINT_PINS_18.0 := pylint-odoo==9.1.3 oca-odoo-pre-commit-hooks==0.0.33
LINT_PINS_19.0 := pylint-odoo==9.3.15 oca-odoo-pre-commit-hooks==0.1.7
build/lint-%/.ready:
	$(PYTHON) -m venv build/lint-$*
	build/lint-$*/bin/pip install -q $(LINT_PINS_$*)
	touch $@
# The template's mandatory check set: 19.0's pylint-odoo has checks of its own.
LINT_RC_17.0 := tools/pylintrc-mandatory
LINT_RC_18.0 := tools/pylintrc-mandatory
LINT_RC_19.0 := tools/pylintrc-mandatory-19.0
LINT_AUTHOR := vq_base_data_cbase
# $(call LINT,<series>): the checks on that series' folder.
LINT = a=$(ADDON_OUT)-$(1)/vq_base_data && echo "lint-addon: Odoo $(1), $$a" \
	&& build/lint-$(1)/bin/pylint --rcfile=$(LINT_RC_$(1)) --valid-odoo-versions=$(1) \
		--manifest-required-authors=$(LINT_AUTHOR) $$a \
	&& build/lint-$(1)/bin/oca-checks-odoo-module $$a \
	&& build/lint-$(1)/bin/oca-checks-po --disable=po-pretty-format $$a/i18n/*.po*
lint-addon: addon $(foreach s,$(SERIES),build/lint-$(s)/.ready)
	$(foreach s,$(SERIES),$(call LINT,$(s)) && ) true

# Concurrent XML-RPC clients creating records through an Odoo server with worker
# processes, checked from the database (tools/odoo_load.py).
LOAD_ARGS ?= --clients 8 --records 2000
SERVE = ODOO_WORKERS=4 $(ODOO_HOST) serve $(ODOO_SRC)
load-odoo: need-odoo odoo-addon
	$(SERVE) $(ODOO_ADDONS)-$(SERIES_OF) vq_load=vq_base_data -- sh -c 'exec "$$ODOO_PY" tools/odoo_load.py vq_load $(LOAD_ARGS)'

load-odoo-i386: need-odoo
	$(I386_ODOO) load-odoo

# Two servers with 2 workers each on one database, workers killed, PostgreSQL
# and one server restarted during concurrent creates (tools/odoo_chaos.py).
CHAOS_ARGS ?= --clients 8 --records 2000
chaos-odoo: need-odoo odoo-addon
	ODOO_WORKERS=2 ODOO_SERVERS=2 $(ODOO_HOST) serve $(ODOO_SRC) $(ODOO_ADDONS)-$(SERIES_OF) \
		vq_chaos=vq_base_data -- sh -c 'exec "$$ODOO_PY" tools/odoo_chaos.py vq_chaos $(CHAOS_ARGS)'

chaos-odoo-i386: need-odoo
	$(I386_ODOO) chaos-odoo

# The compiled addon against its plain-Python twin (bench/addons), side by side.
bench-odoo: need-odoo odoo-addon
	$(SERVE) $(ODOO_ADDONS)-$(SERIES_OF),bench/addons \
		vq_bench_c=vq_base_data,vq_bench_batch vq_bench_py=vq_base_data_py,vq_bench_batch -- \
		sh -c 'exec "$$ODOO_PY" bench/bench_odoo.py vq_bench_c vq_bench_py'

# What a new machine makes on its first run (the 32-bit root, an Odoo venv per
# series), made from nothing in a throwaway folder and used once: the caches
# that later runs reuse can hide a first run that no longer works.
FIRST_RUN_TREES ?= $(wildcard /var/cache/vq_base_data_cbase/odoo-1[789].0)
first-run:
	d=$$(mktemp -d /tmp/vq-first-run.XXXXXX) && trap 'rm -rf "$$d"' EXIT \
	&& I386_ROOT=$$d/bookworm-i386 tools/i386-root run sh -c \
		'uname -m && g++ --version | head -n1 && gdb --version | head -n1 && python3 -c "import _testcapi, venv, sys; print(sys.version)"' \
	&& for t in $(FIRST_RUN_TREES); do \
		py=$$(ODOO_PYTHON=venv ODOO_VENV=$$d/venv-$$(basename $$t) tools/odoo-host python $$t) \
		&& $$py $$t/odoo-bin --version || exit 1; \
	done

clean:
	rm -rf build build-i386 build-asan build-3.* build-pythons dist .venv .venv-i386 .venv-3.*
