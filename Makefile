# Thin glue over pip and CMake. PYTHON picks the CPython 3.11 to build for and test with.
PYTHON ?= python3.11
VENV   ?= .venv
BUILD  ?= build
PY     := $(VENV)/bin/python
# The venv's cmake and ninja come first.
export PATH := $(abspath $(VENV))/bin:$(PATH)

# Builds of one commit are the same byte for byte: archives take their times
# from its commit (a root's make is given this one: it cannot read the clone's
# git where that is a worktree).
ifeq ($(origin SOURCE_DATE_EPOCH),undefined)
SOURCE_DATE_EPOCH := $(shell git log -1 --format=%ct 2>/dev/null)
endif
ifneq ($(SOURCE_DATE_EPOCH),)
export SOURCE_DATE_EPOCH
endif

# $(call IN_ROOT,<root>[,<flags>]): make in that Debian root (tools/debian-root)
# with its python3 and in its folders, all from tools/pythons.py's table
# (`pythons.py make-vars`: --binary, the folder of the build it runs on).
IN_ROOT = tools/debian-root $(1) run $(MAKE) $(shell $(PYTHON) tools/pythons.py make-vars $(1) $(2)) \
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH))
# The 32-bit Debian 12 root.
I386    = $(call IN_ROOT,bookworm-i386)
# Every other root of the table, each with a venv and build folder named after it.
OTHER_ROOTS = $(filter-out bookworm-i386,$(shell $(PYTHON) tools/pythons.py roots))

.PHONY: bench-pythons bench-roots bench-run bench-parts build test test-here test-pythons test-python suite-python test-roots demo clean build-i386 test-i386 check-sanitize bench wheel wheel-here sdist \
        release release-here release-files-here check-reproducible \
        addon addon-builds addon-i386 i386-builds test-odoo-trixie-amd64 test-odoo-trixie-i386 addon-wheel addon-wheel-here test-odoo test-odoo-i386 pot lint-addon \
        load-odoo load-odoo-i386 chaos-odoo chaos-odoo-i386 chaos-odoo-trixie-amd64 bench-odoo need-odoo first-run ha-odoo ha-odoo-ci ha-odoo-i386

# The venv holds the build requirements and the `build` tools listed in
# pyproject.toml (.built), then the `dev` tools that the tests need (.ready).
# Python 3.10 reads it with tomli, the package that became its tomllib.
EXTRA = $$($(PY) -c 'import sys; t = __import__("tomllib" if sys.version_info >= (3, 11) else "tomli"); \
	p = t.load(open("pyproject.toml", "rb")); print(*$(1))')
$(VENV)/.built: pyproject.toml
	$(PYTHON) -m venv $(VENV)
	$(PY) -c 'import sys; sys.exit(sys.version_info < (3, 11))' || $(PY) -m pip install -q "tomli>=2,<3"
	$(PY) -m pip install -q $(call EXTRA,p["build-system"]["requires"] + p["project"]["optional-dependencies"]["build"] \
		$(if $(filter $(abspath $(PY)),$(ZIG_PYTHON)),+ p["project"]["optional-dependencies"]["zig"]))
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
# may share one, and with the same zig (ZIG_PYTHON: its place is part of what
# zig's cache is keyed by) compile zig's libc++ only once: test-pythons does.
ZIG_CACHE ?= $(abspath $(BUILD))/zig-cache
export ZIG_GLOBAL_CACHE_DIR := $(ZIG_CACHE)
export ZIG_LOCAL_CACHE_DIR := $(ZIG_CACHE)

build: $(VENV)/.built
	tools/zig-cache-seed take $(ZIG_CACHE)
	$(CONFIGURE) -B $(BUILD) -DCMAKE_CXX_COMPILER=$(ZIG_CXX)
	cmake --build $(BUILD)
	tools/zig-cache-seed keep $(ZIG_CACHE)

# Every Python of tools/pythons.py on both architectures, in two halves at
# once, since one pytest at a time leaves a core idle: this machine's 3.11,
# then the 32-bit root's; beside them this machine's other Pythons, then the
# other roots (trixie-amd64 tests test-pythons' 3.13 build). Once the builds
# that the addon's tests read are made, first, the halves write no file in
# common. The second half's output is in $(BUILD)/test-half-2.log, shown when
# both have ended.
test: addon-builds $(VENV)/.ready
	$(MAKE) test-pythons test-roots > $(BUILD)/test-half-2.log 2>&1 & half2=$$!; \
	$(MAKE) test-here test-i386 ADDON_BUILDS=; half1=$$?; \
	wait $$half2; half2=$$?; cat $(BUILD)/test-half-2.log; \
	[ $$half2 = 0 ] || echo "make test-pythons test-roots: failed, see $(BUILD)/test-half-2.log" >&2; \
	[ $$half1 = 0 ] && [ $$half2 = 0 ]

SUITE = VQ_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest $(PYTEST_ARGS)
# The addon's tests lay it out with the other Pythons' builds too; a root's
# run leaves those tests, and so those builds, to the machine's.
ADDON_BUILDS ?= addon-builds
test-here: build wheel-here sdist $(ADDON_BUILDS) $(VENV)/.ready
	$(SUITE)

# The module's suite and wheel for each Python of tools/pythons.py on this
# architecture other than 3.11, one after another, each with a venv and build
# folder of its own (.venv-3.12, build-3.12), all with the zig of $(VENV) and
# one zig cache. Left to the 3.11 run: the sdist (its suite builds it on the
# oldest and newest Python too), the addon's tests (its folders and wheels take
# every Python's build), and the tests of the build glue and of the Odoo
# harness, which run on this machine's 3.11 whatever the module's Python.
NOT_PER_PYTHON := test_sdist test_addon_wheel test_addon_version test_concurrent_builds test_debian_roots test_release \
	test_odoo_host test_odoo_upgrades test_odoo_checks test_chaos_checks test_chaos_servers test_process_groups test_rpc_transport \
	test_ha_checks
OTHER_PYTHONS = $(filter-out 3.11,$(shell $(PYTHON) tools/pythons.py list))
# `$(PYTHON_MAKE) <target>` in a loop over v: make for Python $$v, in its folders
# (tools/pythons.py make-vars); fails where it has no interpreter here.
PYTHON_MAKE = vars=$$($(PYTHON) tools/pythons.py make-vars $$v) && $(MAKE) $$vars \
	ZIG_PYTHON=$(ZIG_PYTHON) ZIG_CACHE=$(abspath build-pythons)/zig-cache
test-pythons: $(VENV)/.built
	$(PYTHON) tools/pythons.py exe $(OTHER_PYTHONS) > /dev/null
	for v in $(OTHER_PYTHONS); do $(PYTHON_MAKE) test-python || exit 1; done
test-python: build wheel-here suite-python
suite-python: $(VENV)/.ready
	$(SUITE) $(NOT_PER_PYTHON:%=--ignore=tests/%.py)

# A wheel for this machine's architecture in dist/, tagged manylinux2014, holding
# the very binary that `make build` made and the tests run against: the wheel's
# build reuses that build folder, and finds nothing to rebuild. A wheel that
# holds that binary already is left as it is (Odoo's runs may be reading it).
# auditwheel gives the wheel's folders the modes of the ones it unpacked them
# into: umask 022, whatever the caller's.
PYTAG = cp$(subst .,,$(PY_VERSION))
WHEEL_FILE = dist/vq_base_data_cbase-$(MODULE_VERSION)-$(PYTAG)-$(PYTAG)-manylinux2014_$(ARCH).manylinux_2_17_$(ARCH).whl
# It must carry SOURCE_DATE_EPOCH's time too: a wheel of an earlier commit may
# hold the same binary.
HOLDS = import os, pathlib, sys, time, zipfile; w, so = map(pathlib.Path, sys.argv[1:]); \
	i = zipfile.ZipFile(w).getinfo(so.name); t = os.environ.get("SOURCE_DATE_EPOCH"); \
	sys.exit(zipfile.ZipFile(w).read(i) != so.read_bytes() \
		or bool(t) and i.date_time[:5] != time.gmtime(max(int(t), 315532800))[:5])
wheel-here: build
	so=$$(ls $(BUILD)/vq_base_data_cbase.cpython-$(subst cp,,$(PYTAG))-*.so) \
	&& $(PY) -c '$(HOLDS)' $(WHEEL_FILE) $$so 2>/dev/null && echo "$(WHEEL_FILE) holds $$so" \
	|| { umask 022 && rm -rf $(BUILD)/wheel && mkdir -p dist \
	&& $(PY) -m pip wheel -q --no-deps --no-build-isolation -w $(BUILD)/wheel \
		--config-settings=build-dir=$(BUILD) --config-settings=cmake.define.CMAKE_CXX_COMPILER=$(ZIG_CXX) . \
	&& $(PY) -m auditwheel repair --plat manylinux2014_$$(uname -m) -w dist $(BUILD)/wheel/*.whl; }

# The source distribution: what `pip install` builds from where no wheel fits.
sdist: $(VENV)/.ready
	$(PY) -m build --sdist --no-isolation --outdir dist .

# Wheels for x86_64 and, from the 32-bit root, i686.
wheel: wheel-here
	$(I386) wheel-here

# Every file that ships, into dist/, and none of the suites: the module's wheel
# for each Python and architecture of tools/pythons.py that has a build of its
# own (the 32-bit ones in their roots), the addon's folders and wheels of both
# architectures and the sdist, with dist/SHA256SUMS of them (tools/release.py).
# release-here: this architecture's alone.
release: release-files-here addon-wheel
	$(I386) wheel-here
	for r in $(I386_OTHER_ROOTS); do $(MAKE) wheel-root-$$r || exit 1; done
	$(PY) tools/release.py sums dist $(MODULE_VERSION) $(ADDON_VERSION)
release-here: release-files-here
	$(PY) tools/release.py sums dist $(MODULE_VERSION) $(ADDON_VERSION) --arch $(ARCH)
release-files-here: wheel-here sdist addon-wheel-here
	for v in $(OTHER_PYTHONS); do $(PYTHON_MAKE) wheel-here || exit 1; done
wheel-root-%:
	$(call IN_ROOT,$*) wheel-here

# Two fresh clones of this commit in folders of different names, built one
# after the other, the second with another umask and time zone: their release
# files must be the same byte for byte (tools/release.py compare names each
# file and archive member that differs). Each make starts from a clean slate:
# none of this make's variables, nor its venv on PATH. REPRO_GOAL=release: both
# architectures. REPRO_AGAINST=dist: one clone only, its files compared with
# those this clone has made in dist/ (CI's, once its builds are done).
REPRO_GOAL    ?= release-here
REPRO_AGAINST ?=
REPRO_TMP     ?= /tmp
REPRO_ARCH = $(if $(filter release,$(REPRO_GOAL)),,--arch $(ARCH))
REPRO_MAKE = env -u MAKEFLAGS -u MAKELEVEL -u MFLAGS -u SOURCE_DATE_EPOCH -u ZIG_PYTHON -u ZIG_GLOBAL_CACHE_DIR \
	-u ZIG_LOCAL_CACHE_DIR PATH="$(subst $(abspath $(VENV))/bin:,,$(PATH))" $(MAKE) --no-print-directory PYTHON=$(PYTHON)
# $(call REPRO_CLONE,<folder>): the commit $$c cloned into <folder> and built there.
REPRO_CLONE = git clone -q --no-checkout . $(1) && git -C $(1) checkout -q --detach $$c && (cd $(1) && $(REPRO_MAKE) $(REPRO_GOAL))
check-reproducible: $(VENV)/.built
	c=$$(git rev-parse HEAD) && t=$$(mktemp -d $(REPRO_TMP)/vq-reproducible.XXXXXX) && trap 'rm -rf "$$t"' EXIT \
	&& $(if $(REPRO_AGAINST),$(PY) tools/release.py sums $(REPRO_AGAINST) $(MODULE_VERSION) $(ADDON_VERSION) $(REPRO_ARCH) \
		&& one=$(abspath $(REPRO_AGAINST)),(umask 022 && export TZ=UTC && $(call REPRO_CLONE,$$t/a/first)) \
		&& one=$$t/a/first/dist) \
	&& (umask 002 && export TZ=Asia/Shanghai && $(call REPRO_CLONE,$$t/b/second-clone)) \
	&& $(PY) tools/release.py compare $$one $$t/b/second-clone/dist

# The tests again under ASan and UBSan, and the demo under valgrind (tools/check-sanitize).
check-sanitize: $(VENV)/.ready
	$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON
	cmake --build build-asan
	tools/check-sanitize $(PY) build-asan $(BUILD)

build-i386:
	$(I386) build

test-i386:
	$(I386) test-here

# Each other root's suite (Debian 13's trixie-amd64 and trixie-i386), with its
# python3, one after another, as test-pythons runs the other Pythons'. A root
# builds its own binary and wheel, unless this machine builds the same version
# for its architecture (tools/pythons.py borrows): there it tests that build,
# the binary of the wheel that ships, on Debian's interpreter.
test-roots:
	for r in $(OTHER_ROOTS); do $(MAKE) test-root-$$r || exit 1; done
test-root-%:
	if [ -n "$$($(PYTHON) tools/pythons.py borrows $*)" ]; then $(call IN_ROOT,$*,--binary) suite-python; \
	else $(call IN_ROOT,$*) test-python; fi

demo: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) demo/bill_type.py

# Module against plain Python, side by side; prints a table of ratios.
# BENCH_JSON=<file> writes the figures there too, for bench/table.py.
bench: build bench-run
bench-run:
	PYTHONPATH=$(abspath $(BUILD)):$(abspath demo) $(PY) bench/bench.py $(if $(BENCH_JSON),--json $(BENCH_JSON))
# Each part of one call timed on its own (bench/glue_parts.cpp, built with g++).
bench-parts: build
	PYTHONPATH=$(abspath $(BUILD)):$(abspath demo):$(abspath bench) VQ_BENCH_OUT=$(abspath $(BUILD))/bench \
		$(PY) bench/glue_parts.py

# The same on every Python of this machine, each with its own build, and in
# each root (after `make test`, whose venvs and builds they use); each run's
# own table, then one table of them all.
BENCH_DIR = $(abspath build-pythons)/bench
bench-pythons: $(VENV)/.built
	rm -rf $(BENCH_DIR)-here && mkdir -p $(BENCH_DIR)-here
	$(MAKE) bench BENCH_JSON=$(BENCH_DIR)-here/$(PY_VERSION).json
	for v in $(OTHER_PYTHONS); do $(PYTHON_MAKE) bench BENCH_JSON=$(BENCH_DIR)-here/$$v.json || exit 1; done
	$(PYTHON) bench/table.py $$(ls $(BENCH_DIR)-here/*.json | sort -V)
bench-roots:
	rm -rf $(BENCH_DIR)-roots && mkdir -p $(BENCH_DIR)-roots
	for r in $(shell $(PYTHON) tools/pythons.py roots); do \
		$(MAKE) bench-root-$$r BENCH_JSON=$(BENCH_DIR)-roots/$$r.json || exit 1; done
	$(PYTHON) bench/table.py $(BENCH_DIR)-roots/*.json
bench-root-%:
	if [ -n "$$($(PYTHON) tools/pythons.py borrows $*)" ]; then $(call IN_ROOT,$*,--binary) BENCH_JSON=$(BENCH_JSON) bench-run; \
	else $(call IN_ROOT,$*) BENCH_JSON=$(BENCH_JSON) bench; fi

# The Odoo addon, installable as it is: one folder per series, dist/addon-<series>/,
# each the addon's source for that series, with a binary inside for each Python
# that the series runs on and this architecture is built for (tools/pythons.py):
# this make's Python's from $(BUILD), each other one's from its own build folder
# (build-3.12 as `make test-pythons` makes it, here if need be; build-trixie-i386
# as the root's `make test-roots` or build-root-trixie-i386 makes it).
# ADDON_WITH narrows them: ADDON_WITH=3.11 is the addon of $(BUILD)'s binary alone.
SERIES    := 17.0 18.0 19.0
ADDON_OUT ?= dist/addon
ARCH      := $(shell uname -m)
# The module's version (pyproject.toml) and the addon's own (its manifest,
# the series going in front): each changes when its own files do.
MODULE_VERSION := 1.0.7
ADDON_VERSION := $(shell sed -nE 's/^ *"version": "([0-9.]+)",.*/\1/p' addon/vq_base_data/__manifest__.py)
ADDON_WITH ?=
PY_VERSION := $(shell $(PYTHON) tools/pythons.py version 2>/dev/null)
# $(call ADDON_PYTHONS,<series>): 3.10 3.11
ADDON_PYTHONS = $(filter $(or $(ADDON_WITH),%),$(shell $(PYTHON) tools/pythons.py series $(1) --arch $(ARCH)))
ADDON_BINARY = $(if $(filter $(PY_VERSION),$(1)),$(BUILD),$(shell $(PYTHON) tools/pythons.py build-dir $(1) --arch $(ARCH)))/vq_base_data_cbase.cpython-$(subst .,,$(1))-*.so
# $(call ADDON_TAG,<series>): cp310.cp311, the set of the wheel's Python and ABI tags.
empty :=
ADDON_TAG = $(subst $(empty) $(empty),.,$(foreach v,$(call ADDON_PYTHONS,$(1)),cp$(subst .,,$(v))))
# $(call ADDON_WHEEL,<series>): the addon wheel of that series for this architecture.
ADDON_WHEEL = dist/odoo_addon_vq_base_data-$(1).$(ADDON_VERSION)-$(call ADDON_TAG,$(1))-$(call ADDON_TAG,$(1))-manylinux2014_$(ARCH).whl
# The other Pythons' builds that the addon carries and that are made here (not
# in another root), made as test-pythons makes them.
ADDON_OTHER_PYTHONS = $(filter-out $(PY_VERSION),$(filter $(shell $(PYTHON) tools/pythons.py list),\
	$(sort $(foreach s,$(SERIES),$(call ADDON_PYTHONS,$(s))))))
addon-builds: build
	for v in $(ADDON_OTHER_PYTHONS); do $(PYTHON_MAKE) build || exit 1; done
addon: addon-builds
	$(foreach s,$(SERIES),$(PY) tools/odoo_addon.py layout $(s) \
		$(foreach v,$(call ADDON_PYTHONS,$(s)),$(call ADDON_BINARY,$(v))) $(ADDON_OUT)-$(s) || exit 1;) true

# The 32-bit addon: the 32-bit root's 3.11 build and the build of each other
# 32-bit root (Debian 13's 3.13), made there first.
I386_OTHER_ROOTS = $(filter-out bookworm-i386,$(shell $(PYTHON) tools/pythons.py roots --arch i686))
i386-builds:
	for r in $(I386_OTHER_ROOTS); do $(MAKE) build-root-$$r || exit 1; done
build-root-%:
	$(call IN_ROOT,$*) build
addon-i386: i386-builds
	$(I386) addon ADDON_OUT=dist/addon-i386

# Addon wheels (odoo-addon-vq_base_data), one per series for this architecture,
# holding the binaries that the tests ran against; auditwheel must call them
# manylinux_2_17.
AUDITED = $(PY) -m auditwheel show $$w | tr '\n' ' ' | grep -q 'manylinux_2_17' \
	|| { echo "$$w: auditwheel does not call it manylinux_2_17" >&2; exit 1; }
addon-wheel-here: addon
	$(foreach s,$(SERIES),$(PY) tools/odoo_addon.py wheel $(ADDON_OUT)-$(s)/vq_base_data manylinux2014_$(ARCH) dist \
		|| exit 1; w=$(call ADDON_WHEEL,$(s)); $(AUDITED);) true

# All six: 17.0, 18.0 and 19.0, x86_64 and (from the 32-bit root) i686.
addon-wheel: addon-wheel-here i386-builds
	$(I386) addon-wheel-here ADDON_OUT=dist/addon-i386

# Targets that run Odoo need its source tree, whose series picks the addon folder.
ODOO_SRC ?=
need-odoo:
	@[ -n "$(ODOO_SRC)" ] || { echo "set ODOO_SRC to an Odoo 17.0, 18.0 or 19.0 source tree, e.g. make $(MAKECMDGOALS) ODOO_SRC=/path/to/odoo" >&2; exit 2; }
SERIES_OF = $$(tools/odoo-host series $(ODOO_SRC))
# The same, for make's own functions; empty where ODOO_SRC is no Odoo tree,
# which SERIES_OF reports.
ODOO_SRC_SERIES = $(shell tools/odoo-host series $(ODOO_SRC) 2>/dev/null)

# The Python that runs Odoo: a cell of RUNS in tools/pythons.py for the
# tree's series (17.0 on 3.10 or 3.11; 18.0 and 19.0 on 3.11 or 3.12).
# ODOO_PYTHON: venv or system, by default the cell's.
ODOO_PY_VERSION ?= 3.11
ODOO_PYTHON ?=
ODOO_HOST = ODOO_PY_VERSION=$(ODOO_PY_VERSION) ODOO_PYTHON=$(ODOO_PYTHON) tools/odoo-host
ODOO_SHOTS = $(abspath $(BUILD))/odoo-pictures

# Odoo's own test runner on the addon. On 3.11, in three layouts: the addon
# folder with its binaries; the folder without them and the module's wheel for
# Odoo's Python pip-installed; the addon wheel pip-installed, with no addons
# folder of ours on the path. On another Python, in one: the addon folder,
# whose binaries include that Python's, Odoo's Python importing its own (the
# addon wheel is for the upgrades by pip, tools/odoo_host/upgrade.py).
# ODOO_BUILT=yes: the addon's folders and wheels are made already (`make
# addon-wheel`), as where runs at once must not remake them under each other.
ifeq ($(ODOO_PY_VERSION),3.11)
test-odoo: need-odoo $(if $(ODOO_BUILT),,addon-wheel-here wheel-here)
	s=$(SERIES_OF) && rm -rf $(BUILD)/addon-pip && mkdir -p $(BUILD)/addon-pip \
	&& cp -r $(ADDON_OUT)-$$s/vq_base_data $(BUILD)/addon-pip/ && rm $(BUILD)/addon-pip/vq_base_data/vq_base_data_cbase*.so \
	&& VQ_WHEEL=$$(ls dist/vq_base_data_cbase-*-cp311-cp311-*$(ARCH).whl) ODOO_SHOTS=$(ODOO_SHOTS) \
		$(ODOO_HOST) test $(ODOO_SRC) $(ADDON_OUT)-$$s $(BUILD)/addon-pip $(call ADDON_WHEEL,$(ODOO_SRC_SERIES))
else
test-odoo: need-odoo $(if $(ODOO_BUILT),,addon-wheel-here)
	ODOO_ADDON_WHEEL=$(call ADDON_WHEEL,$(ODOO_SRC_SERIES)) ODOO_SHOTS=$(ODOO_SHOTS) \
		$(ODOO_HOST) test $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF)
endif

# The same in the 32-bit root, with Debian 12's python3 packages and PostgreSQL.
ROOT_ODOO = ROOT_BINDS="$(realpath $(ODOO_SRC))" $(call IN_ROOT,$(1),--odoo) ODOO_SRC=$(realpath $(ODOO_SRC)) \
	ODOO_PYTHON=system ODOO_BUILT=$(ODOO_BUILT)
I386_ODOO = $(call ROOT_ODOO,bookworm-i386) ADDON_OUT=dist/addon-i386
test-odoo-i386: need-odoo $(if $(ODOO_BUILT),,i386-builds)
	$(I386_ODOO) test-odoo

# Odoo 19.0 on Debian 13, with its python3 (3.13) packages and PostgreSQL 17,
# from the addon folder of the root's architecture, made on this machine (the
# 64-bit one holds the 3.13 binary of `make test-pythons`), in one layout.
test-odoo-trixie-amd64: need-odoo $(if $(ODOO_BUILT),,addon)
	$(call ROOT_ODOO,trixie-amd64) ODOO_BUILT=yes test-odoo
test-odoo-trixie-i386: need-odoo $(if $(ODOO_BUILT),,addon-i386)
	$(call ROOT_ODOO,trixie-i386) ADDON_OUT=dist/addon-i386 ODOO_BUILT=yes test-odoo

# The addon's translation template, exported by Odoo from an installed database.
pot: need-odoo addon
	$(ODOO_HOST) pot $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF) addon/vq_base_data/i18n/vq_base_data.pot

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
load-odoo: need-odoo $(if $(ODOO_BUILT),,addon)
	$(SERVE) $(ADDON_OUT)-$(SERIES_OF) vq_load=vq_base_data -- sh -c 'exec "$$ODOO_PY" tools/odoo_load.py vq_load $(LOAD_ARGS)'

load-odoo-i386: need-odoo
	$(I386_ODOO) load-odoo

# Two servers with 2 workers each on one database, workers killed, PostgreSQL
# and one server restarted during concurrent creates (tools/odoo_chaos.py).
CHAOS_ARGS ?= --clients 8 --records 2000
chaos-odoo: need-odoo $(if $(ODOO_BUILT),,addon)
	ODOO_WORKERS=2 ODOO_SERVERS=2 $(ODOO_HOST) serve $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF) \
		vq_chaos=vq_base_data -- sh -c 'exec "$$ODOO_PY" tools/odoo_chaos.py vq_chaos $(CHAOS_ARGS)'

chaos-odoo-i386: need-odoo
	$(I386_ODOO) chaos-odoo

# The same on Debian 13 (19.0), with its python3 packages and PostgreSQL 17.
chaos-odoo-trixie-amd64: need-odoo $(if $(ODOO_BUILT),,addon)
	$(call ROOT_ODOO,trixie-amd64) ODOO_BUILT=yes chaos-odoo

# The same behind nginx, on PostgreSQL under Patroni (two nodes behind HAProxy,
# etcd), with faults on every part: in synchronous, then asynchronous
# replication (tools/ha_chaos.py, tools/odoo_host/ha.py); first the addon's
# tests with the browser tours through nginx (HA_TOURS=no leaves them out).
# Its logs go to build/odoo-logs-ha/, apart from test-odoo's of the same cell.
HA_ARGS ?= --clients 8 --records 2000
HA_TOURS ?= yes
ha-odoo: need-odoo $(if $(ODOO_BUILT),,addon)
	ODOO_LOG_DIR=$${ODOO_LOG_DIR:-$(abspath build)/odoo-logs-ha} \
	ODOO_HA_TOURS=$(HA_TOURS) ODOO_WORKERS=2 ODOO_SERVERS=2 $(ODOO_HOST) ha $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF) \
		vq_ha=vq_base_data -- sh -c 'exec "$$ODOO_PY" tools/ha_chaos.py vq_ha $(HA_ARGS)'
# CI's run of it: synchronous only, with a failover, a switchover, a killed
# worker and a server restart.
ha-odoo-ci: HA_ARGS = --clients 8 --records 2000 --modes synchronous --plan kill,postmaster,switchover,server
ha-odoo-ci: HA_TOURS = no
ha-odoo-ci: ha-odoo
# The same in the 32-bit root, with Debian 12's packages of every part.
ha-odoo-i386: need-odoo $(if $(ODOO_BUILT),,addon-i386)
	$(I386_ODOO) ODOO_BUILT=yes HA_ARGS="$(HA_ARGS)" HA_TOURS=$(HA_TOURS) ha-odoo

# The compiled addon against its twin, the same addon with the module's calls
# written out in Python (made from the series' folder by bench/twin.py); and
# the app against a bare model (bench/addons/vq_bench_bare). Side by side.
BENCH_TWIN = $(abspath $(BUILD))/bench-twin
bench-odoo: need-odoo $(if $(ODOO_BUILT),,addon)
	$(PY) bench/twin.py $(ADDON_OUT)-$(SERIES_OF)/vq_base_data $(BENCH_TWIN)-$(SERIES_OF)
	$(SERVE) $(ADDON_OUT)-$(SERIES_OF),bench/addons,$(BENCH_TWIN)-$(SERIES_OF) \
		vq_bench_c=vq_base_data,vq_bench_batch vq_bench_py=vq_base_data_py,vq_bench_batch \
		vq_bench_app=vq_base_data vq_bench_bare=vq_bench_bare -- \
		sh -c 'exec "$$ODOO_PY" bench/bench_odoo.py vq_bench_c vq_bench_py vq_bench_app vq_bench_bare'

# What a new machine makes on its first run, made from nothing and used once
# (tools/first-run): the caches later runs reuse can hide a broken first run.
FIRST_RUN_TREES ?= $(wildcard /var/cache/vq_base_data_cbase/odoo-1[789].0)
first-run:
	tools/first-run $(FIRST_RUN_TREES)

clean:
	rm -rf build build-i386 build-asan build-3.* build-pythons dist .venv .venv-i386 .venv-3.* \
		$(foreach r,$(OTHER_ROOTS),build-$(r) .venv-$(r))
