# Thin glue over pip and CMake. PYTHON picks the CPython 3.11 to build for and test with.
# The default Python, its 32-bit root and the Odoo series: tools/pythons.py's,
# read with the system's python3 (PYTHON may not be made yet).
DEFAULT_PY := $(shell python3 tools/pythons.py default)
DEFAULT_ROOT := $(shell python3 tools/pythons.py default-root)
PYTHON ?= python$(DEFAULT_PY)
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

ARCH       := $(shell uname -m)
PY_VERSION := $(shell $(PYTHON) tools/pythons.py version 2>/dev/null)

# $(call LOCK,<fd>,<file>) in front of a recipe's one shell line: the rest of
# the line runs holding that file's lock, which another make in this clone (a
# second goal at once, make -j, a root's make) takes for the same folder: one
# makes it, the other then finds it made.
LOCK = mkdir -p $(dir $(2)) && exec $(1)>$(2) && flock $(1) &&
# $(call ALONE,<file>), the same for a goal that cannot run beside itself: it
# refuses, saying so, while another make holds that lock.
ALONE = mkdir -p $(dir $(1)) && exec 6>$(1) && { flock -n 6 || { echo "make $@: another make $@ runs in this clone"\
	"(it holds $(1)): not starting beside it" >&2; exit 1; }; } &&

# $(call IN_ROOT,<root>[,<flags>]): make in that Debian root (tools/debian-root)
# with its python3 and in its folders, all from tools/pythons.py's table
# (`pythons.py make-vars`: --binary, the folder of the build it runs on). The
# root's make starts from an empty environment: make -n is handed on, with
# each file that this goal's prerequisites made here named new (-W), as a make
# -n takes its own prerequisites for made; so `make -n` of a goal fails there
# on a file that the root reads and nothing here made first.
DRY_RUN = $(if $(findstring n,$(firstword -$(MAKEFLAGS))),-n $(addprefix -W ,$(foreach f,$^,$(if $(findstring /,$(f)),$(f)))))
IN_ROOT = tools/debian-root $(1) run $(MAKE) $(DRY_RUN) $(shell $(PYTHON) tools/pythons.py make-vars $(1) $(2)) \
	$(if $(SOURCE_DATE_EPOCH),SOURCE_DATE_EPOCH=$(SOURCE_DATE_EPOCH))
# The 32-bit Debian 12 root.
I386    = $(call IN_ROOT,$(DEFAULT_ROOT))
# Every other root of the table, each with a venv and build folder named after it.
OTHER_ROOTS = $(filter-out $(DEFAULT_ROOT),$(shell $(PYTHON) tools/pythons.py roots))

.PHONY: check bench-pythons bench-roots bench-run bench-parts build test test-here test-pythons test-python suite-python test-roots demo clean build-i386 test-i386 check-sanitize bench wheel wheel-here wheel-pythons sdist \
        release release-here release-files-here check-reproducible \
        addon addon-builds addon-i386 i386-builds test-odoo-trixie-amd64 test-odoo-trixie-i386 addon-wheel addon-wheel-here test-odoo test-odoo-i386 pot lint-addon \
        load-odoo load-odoo-i386 chaos-odoo chaos-odoo-i386 chaos-odoo-trixie-amd64 bench-odoo bench-scale need-odoo first-run ha-odoo ha-odoo-ci ha-odoo-i386 ha-up

# The venv holds the build requirements and the `build` tools listed in
# pyproject.toml (.built), then the `dev` tools that the tests need (.ready).
# Python 3.10 reads it with tomli, the package that became its tomllib.
EXTRA = $$($(PY) -c 'import sys; t = __import__("tomllib" if sys.version_info >= (3, 11) else "tomli"); \
	p = t.load(open("pyproject.toml", "rb")); print(*$(1))')
# Each is made under the venv's lock, and left as it is where another make
# made it meanwhile.
$(VENV)/.built: pyproject.toml
	$(call LOCK,7,$(VENV)/.lock) [ $@ -nt pyproject.toml ] || { $(PYTHON) -m venv $(VENV) \
	&& { $(PY) -c 'import sys; sys.exit(sys.version_info < (3, 11))' || $(PY) -m pip install -q "tomli>=2,<3"; } \
	&& $(PY) -m pip install -q $(call EXTRA,p["build-system"]["requires"] + p["project"]["optional-dependencies"]["build"] \
		$(if $(filter $(abspath $(PY)),$(ZIG_PYTHON)),+ p["project"]["optional-dependencies"]["zig"])) \
	&& touch $@; }
$(VENV)/.ready: $(VENV)/.built
	$(call LOCK,7,$(VENV)/.lock) [ $@ -nt $(VENV)/.built ] \
	|| { $(PY) -m pip install -q $(call EXTRA,p["project"]["optional-dependencies"]["dev"]) && touch $@; }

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

# Every Python of tools/pythons.py, one word each for make:
# version:arch:folder of its binary:pyenv or its root:builds or borrows.
PYTHONS := $(shell $(PYTHON) tools/pythons.py builds)
MULTIARCH_x86_64 := x86_64-linux-gnu
MULTIARCH_i686   := i386-linux-gnu
# $(call field,<n>,<word>): its nth field.
field = $(word $(1),$(subst :, ,$(2)))
# $(call SELECT,<field>,<values>,<words>): the words whose field is one of those.
SELECT = $(foreach w,$(3),$(if $(filter $(2),$(call field,$(1),$(w))),$(w)))
# $(call BINARY_OF,<words>): the binary of each.
BINARY_OF = $(foreach w,$(1),$(call field,3,$(w))/vq_base_data_cbase.cpython-$(subst .,,$(call field,1,$(w)))-$(MULTIARCH_$(call field,2,$(w))).so)
# $(call BUILT_AS,<version>,<arch>): the word of the Python that builds it.
BUILT_AS = $(firstword $(filter $(1):$(2):%,$(call SELECT,5,builds,$(PYTHONS))))
# This make's binary, the file that build makes and the suites and wheels
# read. In a root that borrows this machine's build (tools/pythons.py), it is
# no file of this make's to make.
BINARY := $(BUILD)/vq_base_data_cbase.cpython-$(subst .,,$(PY_VERSION))-$(MULTIARCH_$(ARCH)).so
BORROWED := $(filter $(VQ_ROOT):borrows,$(foreach w,$(PYTHONS),$(call field,4,$(w)):$(call field,5,$(w))))

# Under the locks of its build folder and zig cache (in that order): two
# makes of one folder at once wait for each other rather than build in it at
# once, and two builds sharing a zig cache (test-pythons', make -j's) take
# turns at it.
build: $(BINARY)
ifeq ($(BORROWED),)
$(BINARY): $(VENV)/.built FORCE
	$(call LOCK,8,$(BUILD)/.lock) $(call LOCK,9,$(ZIG_CACHE).lock) tools/zig-cache-seed take $(ZIG_CACHE) \
	&& $(CONFIGURE) -B $(BUILD) -DCMAKE_CXX_COMPILER=$(ZIG_CXX) && cmake --build $(BUILD) \
	&& tools/zig-cache-seed keep $(ZIG_CACHE) && test -f $@
endif
FORCE:

# Every Python of tools/pythons.py on both architectures, in two halves at
# once, since one pytest at a time leaves a core idle: this machine's 3.11,
# then the 32-bit root's; beside them this machine's other Pythons, then the
# other roots (trixie-amd64 tests test-pythons' 3.13 build). Once the builds
# that the addon's tests read are made, first, the halves write no file in
# common. The second half's output is in $(BUILD)/test-half-2.log, shown when
# both have ended. A second make test in this clone at once refuses.
test: addon-builds $(VENV)/.ready
	$(call ALONE,$(BUILD)/test.lock) { $(MAKE) test-pythons test-roots > $(BUILD)/test-half-2.log 2>&1 & half2=$$!; \
	$(MAKE) test-here test-i386 ADDON_BUILDS=; half1=$$?; \
	wait $$half2; half2=$$?; cat $(BUILD)/test-half-2.log; \
	[ $$half2 = 0 ] || echo "make test-pythons test-roots: failed, see $(BUILD)/test-half-2.log" >&2; \
	[ $$half1 = 0 ] && [ $$half2 = 0 ]; }

SUITE = VQ_BUILD_DIR=$(abspath $(BUILD)) $(PY) -m pytest $(PYTEST_ARGS)
# The addon's tests lay it out with the other Pythons' builds too; a root's
# run leaves those tests, and so those builds, to the machine's.
ADDON_BUILDS ?= addon-builds
test-here: build wheel-here sdist $(ADDON_BUILDS) $(VENV)/.ready
	$(SUITE)

# The module's suite and wheel for each Python of tools/pythons.py on this
# architecture other than the default, one after another, each with a venv and
# build folder of its own (.venv-3.12, build-3.12), all with the zig of $(VENV)
# and one zig cache. The tests are in folders by subject: each Python runs the
# module's own (tests/module) and those of its built binary (tests/binary);
# the build and release tools' (tests/packaging: the sdist, whose suite builds it
# on the oldest and newest Python too, and the addon's folders and wheels,
# which take every Python's build) and the Odoo harness's (tests/harness) run
# on the default Python's run alone, whatever the module's Python.
PER_PYTHON_TESTS := tests/module tests/binary
OTHER_PYTHONS = $(filter-out $(DEFAULT_PY),$(shell $(PYTHON) tools/pythons.py list))
# `$(PYTHON_MAKE) <target>` in a loop over v: make for Python $$v, in its folders
# (tools/pythons.py make-vars); fails where it has no interpreter here. A line
# that runs it, or a root's make, begins with + as one naming $(MAKE) would:
# make -n runs it, handing -n on.
PYTHON_MAKE = vars=$$($(PYTHON) tools/pythons.py make-vars $$v) && $(MAKE) $$vars \
	ZIG_PYTHON=$(ZIG_PYTHON) ZIG_CACHE=$(abspath build-pythons)/zig-cache
test-pythons: $(VENV)/.built
	$(PYTHON) tools/pythons.py exe $(OTHER_PYTHONS) > /dev/null
	+for v in $(OTHER_PYTHONS); do $(PYTHON_MAKE) test-python || exit 1; done
test-python: build wheel-here suite-python
suite-python: $(BINARY) $(VENV)/.ready
	$(SUITE) $(PER_PYTHON_TESTS)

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
# Under the build folder's lock (the wheel's build runs CMake there), made in
# $(BUILD)/wheel and moved into dist/ whole.
wheel-here: $(BINARY)
	$(call LOCK,8,$(BUILD)/.lock) { $(PY) -c '$(HOLDS)' $(WHEEL_FILE) $(BINARY) 2>/dev/null \
		&& echo "$(WHEEL_FILE) holds $(BINARY)" \
	|| { umask 022 && rm -rf $(BUILD)/wheel && mkdir -p dist \
	&& $(PY) -m pip wheel -q --no-deps --no-build-isolation -w $(BUILD)/wheel \
		--config-settings=build-dir=$(BUILD) --config-settings=cmake.define.CMAKE_CXX_COMPILER=$(ZIG_CXX) . \
	&& $(PY) -m auditwheel repair --plat manylinux2014_$$(uname -m) -w $(BUILD)/wheel/repaired $(BUILD)/wheel/*.whl \
	&& mv $(BUILD)/wheel/repaired/*.whl dist/; }; }

# The module's wheel for one Python of tools/pythons.py on this architecture
# (wheel-python-3.12), or for each other one (wheel-pythons), in dist/, as
# test-pythons makes them but without the suites: each in its own venv and
# build folder (.venv-3.12, build-3.12). wheel-python-<this make's Python> is
# wheel-here.
wheel-pythons: $(VENV)/.built
	$(PYTHON) tools/pythons.py exe $(OTHER_PYTHONS) > /dev/null
	+for v in $(OTHER_PYTHONS); do $(PYTHON_MAKE) wheel-here || exit 1; done
wheel-python-%: $(VENV)/.built
	+$(if $(filter $*,$(PY_VERSION)),$(MAKE) wheel-here,v=$* && $(PYTHON_MAKE) wheel-here)

# The source distribution: what `pip install` builds from where no wheel fits.
# Made in $(BUILD)/sdist and moved into dist/ whole: the 32-bit root's suite
# makes one too (make -j test runs both at once).
sdist: $(VENV)/.ready
	$(call LOCK,8,$(BUILD)/sdist.lock) rm -rf $(BUILD)/sdist \
	&& $(PY) -m build --sdist --no-isolation --outdir $(BUILD)/sdist . && mkdir -p dist && mv $(BUILD)/sdist/*.tar.gz dist/

# Wheels for x86_64 and, from the 32-bit root, i686.
wheel: wheel-here
	+$(I386) wheel-here

# Every file that ships, into dist/, and none of the suites: the module's wheel
# for each Python and architecture of tools/pythons.py that has a build of its
# own (the 32-bit ones in their roots), the addon's folders and wheels of both
# architectures and the sdist, with dist/SHA256SUMS of them (tools/release.py).
# release-here: this architecture's alone.
release: release-files-here addon-wheel
	+$(I386) wheel-here
	for r in $(I386_OTHER_ROOTS); do $(MAKE) wheel-root-$$r || exit 1; done
	$(PY) -m tools.release sums dist $(MODULE_VERSION) $(ADDON_VERSION)
release-here: release-files-here
	$(PY) -m tools.release sums dist $(MODULE_VERSION) $(ADDON_VERSION) --arch $(ARCH)
release-files-here: wheel-here sdist addon-wheel-here wheel-pythons
wheel-root-%:
	+$(call IN_ROOT,$*) wheel-here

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
	&& $(if $(REPRO_AGAINST),$(PY) -m tools.release sums $(REPRO_AGAINST) $(MODULE_VERSION) $(ADDON_VERSION) $(REPRO_ARCH) \
		&& one=$(abspath $(REPRO_AGAINST)),(umask 022 && export TZ=UTC && $(call REPRO_CLONE,$$t/a/first)) \
		&& one=$$t/a/first/dist) \
	&& (umask 002 && export TZ=Asia/Shanghai && $(call REPRO_CLONE,$$t/b/second-clone)) \
	&& $(PY) -m tools.release compare $$one $$t/b/second-clone/dist

# The tests again under ASan and UBSan, and the demo under valgrind (tools/check-sanitize).
check-sanitize: $(VENV)/.ready
	$(CONFIGURE) -B build-asan -DCMAKE_BUILD_TYPE=Debug -DVQ_SANITIZE=ON
	cmake --build build-asan
	tools/check-sanitize $(PY) build-asan $(BUILD)

build-i386:
	+$(I386) build

test-i386:
	+$(I386) test-here

# On this machine, the rules of the binaries made by other makes: each other
# pyenv Python's, in its folders as test-pythons makes it (with the zig of
# $(VENV)); each root's, in that root. A root's make has none: it makes its
# own binary alone, and the others it reads must be there (made first on the
# machine).
BUILDERS := $(call SELECT,5,builds,$(PYTHONS))
ifeq ($(VQ_ROOT),)
PYENV_BUILDS := $(filter-out $(PY_VERSION):%,$(call SELECT,4,pyenv,$(call SELECT,2,$(ARCH),$(BUILDERS))))
ROOT_BUILDS  := $(filter-out $(call SELECT,4,pyenv,$(BUILDERS)),$(BUILDERS))
define PYENV_RULE
$(call BINARY_OF,$(1)): $(VENV)/.built FORCE
	+v=$(call field,1,$(1)) && $$(PYTHON_MAKE) build
endef
define ROOT_RULE
$(call BINARY_OF,$(1)): FORCE
	+$$(call IN_ROOT,$(call field,4,$(1))) build
endef
$(foreach w,$(PYENV_BUILDS),$(eval $(call PYENV_RULE,$(w))))
$(foreach w,$(ROOT_BUILDS),$(eval $(call ROOT_RULE,$(w))))
# A root that borrows this machine's build reads it.
$(foreach w,$(call SELECT,5,borrows,$(PYTHONS)),\
	$(eval test-root-$(call field,4,$(w)) bench-root-$(call field,4,$(w)): $(call BINARY_OF,$(w))))
endif

# Each other root's suite (Debian 13's trixie-amd64 and trixie-i386), with its
# python3, one after another, as test-pythons runs the other Pythons'. A root
# builds its own binary and wheel, unless this machine builds the same version
# for its architecture (tools/pythons.py borrows): there it tests that build,
# the binary of the wheel that ships, on Debian's interpreter.
test-roots:
	for r in $(OTHER_ROOTS); do $(MAKE) test-root-$$r || exit 1; done
test-root-%:
	+if [ -n "$$($(PYTHON) tools/pythons.py borrows $*)" ]; then $(call IN_ROOT,$*,--binary) suite-python; \
	else $(call IN_ROOT,$*) test-python; fi

# The quick check, on the default Python alone, with no root, no other Python
# and no Debian root: the module's build and its own tests, then the addon's
# folders with this Python's binary alone (apart from dist/, which holds the
# shipped ones) and the ecosystem's lint on each.
check: build $(VENV)/.ready
	$(SUITE) tests/module
	+$(MAKE) lint-addon ADDON_WITH=$(PY_VERSION) ADDON_OUT=$(BUILD)/check/addon

demo: build
	PYTHONPATH=$(abspath $(BUILD)) $(PY) demo/bill_type.py

# Module against plain Python, side by side; prints a table of ratios.
# BENCH_JSON=<file> writes the figures there too, for bench/table.py.
bench: build bench-run
bench-run: $(BINARY) $(VENV)/.built
	PYTHONPATH=$(abspath $(BUILD)):$(abspath demo) $(PY) bench/bench.py $(if $(BENCH_JSON),--json $(BENCH_JSON))
# Each part of one call timed on its own (bench/glue_parts.cpp, built with g++).
bench-parts: build
	PYTHONPATH=$(abspath $(BUILD)):$(abspath demo):$(abspath bench) VQ_BENCH_OUT=$(abspath $(BUILD))/bench \
		$(PY) bench/glue_parts.py

# The same on every Python of this machine, each with its own build, and in
# each root, each with its venv and build as `make test` makes them; each
# run's own table, then one table of them all.
BENCH_DIR = $(abspath build-pythons)/bench
bench-pythons: $(VENV)/.built
	rm -rf $(BENCH_DIR)-here && mkdir -p $(BENCH_DIR)-here
	$(MAKE) bench BENCH_JSON=$(BENCH_DIR)-here/$(PY_VERSION).json
	+for v in $(OTHER_PYTHONS); do $(PYTHON_MAKE) bench BENCH_JSON=$(BENCH_DIR)-here/$$v.json || exit 1; done
	$(PYTHON) bench/table.py $$(ls $(BENCH_DIR)-here/*.json | sort -V)
bench-roots:
	rm -rf $(BENCH_DIR)-roots && mkdir -p $(BENCH_DIR)-roots
	for r in $(shell $(PYTHON) tools/pythons.py roots); do \
		$(MAKE) bench-root-$$r BENCH_JSON=$(BENCH_DIR)-roots/$$r.json || exit 1; done
	$(PYTHON) bench/table.py $(BENCH_DIR)-roots/*.json
bench-root-%:
	+if [ -n "$$($(PYTHON) tools/pythons.py borrows $*)" ]; then $(call IN_ROOT,$*,--binary) BENCH_JSON=$(BENCH_JSON) bench-run; \
	else $(call IN_ROOT,$*) BENCH_JSON=$(BENCH_JSON) bench; fi

# The Odoo addon, installable as it is: one folder per series, dist/addon-<series>/,
# each the addon's source for that series, with a binary inside for each Python
# that the series runs on and this architecture is built for (tools/pythons.py):
# this make's Python's from $(BUILD), each other one's from its own build folder
# (build-3.12, made here as `make test-pythons` makes it; build-trixie-i386,
# which the 32-bit root reads and the goals that run its make have made first).
# ADDON_WITH narrows them: ADDON_WITH=3.11 is the addon of $(BUILD)'s binary alone.
SERIES    := $(shell python3 tools/pythons.py odoo-series)
ADDON_OUT ?= dist/addon
# The module's version (CMakeLists.txt's project(), which pyproject.toml and
# the C++ read too) and the addon's own (its manifest, the series going in
# front): each changes when its own files do.
MODULE_VERSION := $(shell sed -nE 's/^project[(]vq_base_data_cbase VERSION ([0-9.]+) .*[)]$$/\1/p' CMakeLists.txt)
ADDON_VERSION := $(shell sed -nE 's/^ *"version": "([0-9.]+)",.*/\1/p' addon/vq_base_data/__manifest__.py)
ADDON_WITH ?=
comma := ,
# $(call ADDON_PYTHONS,<series>[,<arch>]): 3.10 3.11, the builds of that architecture (this one's) it runs on.
ADDON_PYTHONS = $(filter $(or $(ADDON_WITH),%),$(foreach w,$(call SELECT,2,$(or $(2),$(ARCH)),$(BUILDERS)),\
	$(if $(filter $(1),$(subst $(comma), ,$(call field,6,$(w)))),$(call field,1,$(w)))))
# $(call ADDON_BINARY,<version>): the binary of that version in this architecture's addon.
ADDON_BINARY = $(if $(filter $(PY_VERSION),$(1)),$(BINARY),$(call BINARY_OF,$(call BUILT_AS,$(1),$(ARCH))))
ADDON_BINARIES := $(sort $(foreach s,$(SERIES),$(foreach v,$(call ADDON_PYTHONS,$(s)),$(call ADDON_BINARY,$(v)))))
# $(call ADDON_TAG,<series>[,<arch>]): cp310.cp311, the set of the wheel's Python and ABI tags.
empty :=
ADDON_TAG = $(subst $(empty) $(empty),.,$(foreach v,$(call ADDON_PYTHONS,$(1),$(2)),cp$(subst .,,$(v))))
# $(call ADDON_WHEEL,<series>[,<arch>]): the addon wheel of that series for this architecture (or that one).
ADDON_WHEEL = dist/odoo_addon_vq_base_data-$(1).$(ADDON_VERSION)-$(call ADDON_TAG,$(1),$(2))-$(call ADDON_TAG,$(1),$(2))-manylinux2014_$(or $(2),$(ARCH)).whl
# The builds that the addon carries and that the addon's tests read, those
# made here; the root's make of the 32-bit addon has its own alone.
addon-builds: build $(filter-out $(BINARY),$(filter $(call BINARY_OF,$(PYENV_BUILDS)),$(ADDON_BINARIES)))
# Under a lock: two makes at once lay it out one after the other, and
# tools/odoo_addon.py leaves a folder or wheel that holds the same as it is
# (another goal's Odoo may be reading it).
addon: $(ADDON_BINARIES)
	$(call LOCK,8,$(BUILD)/addon.lock) $(foreach s,$(SERIES),$(PY) -m tools.odoo_addon layout $(s) \
		$(foreach v,$(call ADDON_PYTHONS,$(s)),$(call ADDON_BINARY,$(v))) $(ADDON_OUT)-$(s) &&) true

# The 32-bit addon: the 32-bit root's 3.11 build and the build of each other
# 32-bit root (Debian 13's 3.13), made there first.
I386_OTHER_ROOTS = $(filter-out $(DEFAULT_ROOT),$(shell $(PYTHON) tools/pythons.py roots --arch i686))
I386_BUILDS := $(call BINARY_OF,$(filter-out $(call SELECT,4,$(DEFAULT_ROOT),$(BUILDERS)),$(call SELECT,2,i686,$(BUILDERS))))
i386-builds: $(I386_BUILDS)
build-root-%:
	+$(call IN_ROOT,$*) build
addon-i386: $(I386_BUILDS)
	+$(I386) addon ADDON_OUT=dist/addon-i386

# Addon wheels (odoo-addon-vq_base_data), one per series for this architecture,
# holding the binaries that the tests ran against; auditwheel must call them
# manylinux_2_17.
AUDITED = $(PY) -m auditwheel show $$w | tr '\n' ' ' | grep -q 'manylinux_2_17' \
	|| { echo "$$w: auditwheel does not call it manylinux_2_17" >&2; exit 1; }
addon-wheel-here: addon
	$(call LOCK,8,$(BUILD)/addon.lock) $(foreach s,$(SERIES),$(PY) -m tools.odoo_addon wheel $(ADDON_OUT)-$(s)/vq_base_data \
		manylinux2014_$(ARCH) dist && w=$(call ADDON_WHEEL,$(s)) && { $(AUDITED); } &&) true

# All six: 17.0, 18.0 and 19.0, x86_64 and (from the 32-bit root) i686.
addon-wheel: addon-wheel-here addon-wheel-i386
addon-wheel-i386: $(I386_BUILDS)
	+$(I386) addon-wheel-here ADDON_OUT=dist/addon-i386

# The harness (harness/, `python -m harness`): Odoo on a throwaway PostgreSQL
# cluster, run as root on Debian's python3, here and in a Debian root alike.
HARNESS := /usr/bin/python3 -m harness
# Targets that run Odoo need its source tree, whose series picks the addon folder.
ODOO_SRC ?=
need-odoo:
	@[ -n "$(ODOO_SRC)" ] || { echo "set ODOO_SRC to an Odoo 17.0, 18.0 or 19.0 source tree, e.g. make $(MAKECMDGOALS) ODOO_SRC=/path/to/odoo" >&2; exit 2; }
SERIES_OF = $$($(HARNESS) series $(ODOO_SRC))
# The same, for make's own functions; empty where ODOO_SRC is no Odoo tree,
# which SERIES_OF reports.
ODOO_SRC_SERIES := $(if $(ODOO_SRC),$(shell $(HARNESS) series $(ODOO_SRC) 2>/dev/null))

# What an Odoo run of the tree's series reads, as files for make: the addon
# folder (ADDON_OUT's, or that one's) and the addon wheel (of this
# architecture, or that one), made by addon and addon-wheel-here; the module's
# wheel, by wheel-here. With ODOO_BUILT=yes no rule makes them: they must be
# there already.
ODOO_ADDON = $(if $(ODOO_SRC_SERIES),$(or $(1),$(ADDON_OUT))-$(ODOO_SRC_SERIES)/vq_base_data/__manifest__.py)
ODOO_WHEEL = $(if $(ODOO_SRC_SERIES),$(call ADDON_WHEEL,$(ODOO_SRC_SERIES),$(1)))
ifeq ($(ODOO_BUILT),)
$(foreach s,$(SERIES),$(ADDON_OUT)-$(s)/vq_base_data/__manifest__.py): addon ;
$(foreach s,$(SERIES),$(call ADDON_WHEEL,$(s))): addon-wheel-here ;
$(WHEEL_FILE): wheel-here ;
ifeq ($(VQ_ROOT),)
$(foreach s,$(SERIES),dist/addon-i386-$(s)/vq_base_data/__manifest__.py): addon-i386 ;
$(foreach s,$(SERIES),$(call ADDON_WHEEL,$(s),i686)): addon-wheel-i386 ;
endif
endif

# The Python that runs Odoo: a cell of RUNS in tools/pythons.py for the
# tree's series (17.0 on 3.10 or 3.11; 18.0 and 19.0 on 3.11 or 3.12).
# ODOO_PYTHON: venv or system, by default the cell's.
ODOO_PY_VERSION ?= $(DEFAULT_PY)
ODOO_PYTHON ?=
ODOO_HOST = ODOO_PY_VERSION=$(ODOO_PY_VERSION) ODOO_PYTHON=$(ODOO_PYTHON) $(HARNESS)
ODOO_SHOTS = $(abspath $(BUILD))/odoo-pictures

# Odoo's own test runner on the addon. On 3.11, in three layouts: the addon
# folder with its binaries; the folder without them (a copy of this run's
# own) and the module's wheel for Odoo's Python pip-installed; the addon wheel
# pip-installed, with no addons folder of ours on the path. On another
# Python, in one: the addon folder, whose binaries include that Python's,
# Odoo's Python importing its own (the addon wheel is for the upgrades by pip,
# harness/odoo_host/upgrade.py).
# ODOO_BUILT=yes: the addon's folders and wheels are made already (`make
# addon-wheel`), as where runs at once need not wait for each other's makes.
ifeq ($(ODOO_PY_VERSION),$(DEFAULT_PY))
test-odoo: need-odoo $(ODOO_ADDON) $(ODOO_WHEEL) $(WHEEL_FILE)
	s=$(SERIES_OF) && mkdir -p $(BUILD) && p=$$(mktemp -d $(abspath $(BUILD))/addon-pip.XXXXXX) \
	&& trap 'rm -rf "$$p"' EXIT \
	&& cp -r $(ADDON_OUT)-$$s/vq_base_data $$p/ && rm $$p/vq_base_data/vq_base_data_cbase*.so \
	&& VQ_WHEEL=$$(ls dist/vq_base_data_cbase-*-cp311-cp311-*$(ARCH).whl) ODOO_SHOTS=$(ODOO_SHOTS) \
		$(ODOO_HOST) test $(ODOO_SRC) $(ADDON_OUT)-$$s $$p $(call ADDON_WHEEL,$(ODOO_SRC_SERIES))
else
test-odoo: need-odoo $(ODOO_ADDON) $(ODOO_WHEEL)
	ODOO_ADDON_WHEEL=$(call ADDON_WHEEL,$(ODOO_SRC_SERIES)) ODOO_SHOTS=$(ODOO_SHOTS) \
		$(ODOO_HOST) test $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF)
endif

# The example addon of docs/addon-authors.md alone (test-odoo runs it on
# 3.11 after its layouts): into a database alone and one beside the addon,
# with the module's wheel of this make's Python pip-installed.
test-odoo-example: need-odoo $(ODOO_ADDON) $(if $(ODOO_BUILT),,wheel-here)
	$(ODOO_HOST) example $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF) $(WHEEL_FILE)

# The same in the 32-bit root, with Debian 12's python3 packages and PostgreSQL:
# its make makes the addon there, from its build and the other 32-bit root's,
# made first here; with ODOO_BUILT=yes, the 32-bit addon as it is.
ROOT_ODOO = ROOT_BINDS="$(realpath $(ODOO_SRC))" $(call IN_ROOT,$(1),--odoo) ODOO_SRC=$(realpath $(ODOO_SRC)) \
	ODOO_PYTHON=system ODOO_BUILT=$(ODOO_BUILT)
I386_ODOO = $(call ROOT_ODOO,$(DEFAULT_ROOT)) ADDON_OUT=dist/addon-i386
I386_ODOO_READS = $(if $(ODOO_BUILT),$(call ODOO_ADDON,dist/addon-i386),$(I386_BUILDS))
test-odoo-i386: need-odoo $(I386_ODOO_READS) $(if $(ODOO_BUILT),$(call ODOO_WHEEL,i686))
	+$(I386_ODOO) test-odoo

# Odoo 19.0 on Debian 13, with its python3 (3.13) packages and PostgreSQL 17,
# from the addon folder and wheel of the root's architecture, made on this
# machine (the 64-bit one holds the 3.13 binary of `make test-pythons`), in
# one layout.
test-odoo-trixie-amd64: need-odoo $(ODOO_ADDON) $(ODOO_WHEEL)
	+$(call ROOT_ODOO,trixie-amd64) ODOO_BUILT=yes test-odoo
test-odoo-trixie-i386: need-odoo $(call ODOO_ADDON,dist/addon-i386) $(call ODOO_WHEEL,i686)
	+$(call ROOT_ODOO,trixie-i386) ADDON_OUT=dist/addon-i386 ODOO_BUILT=yes test-odoo

# The addon's translation template, exported by Odoo from an installed database.
pot: need-odoo $(ODOO_ADDON)
	ODOO_LOG_DIR=$${ODOO_LOG_DIR:-$(abspath build)/odoo-logs-pot} $(ODOO_HOST) pot $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF) addon/vq_base_data/i18n/vq_base_data.pot

# pylint-odoo and the odoo-pre-commit-hooks checks at the versions that the
# ecosystem's addon-repository template pins per series, with its mandatory
# check set, on each series' folder. Needs no Odoo tree.
LINT_PINS_17.0 := pylint-odoo==9.0.4 oca-odoo-pre-commit-hooks==0.0.25
LINT_PINS_18.0 := pylint-odoo==9.1.3 oca-odoo-pre-commit-hooks==0.0.33
LINT_PINS_19.0 := pylint-odoo==9.3.15 oca-odoo-pre-commit-hooks==0.1.7
build/lint-%/.ready:
	$(call LOCK,7,build/lint-$*/.lock) [ -f $@ ] || { $(PYTHON) -m venv build/lint-$* \
	&& build/lint-$*/bin/pip install -q $(LINT_PINS_$*) && touch $@; }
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
# processes, checked from the database (harness/load.py).
LOAD_ARGS ?= --clients 8 --records 2000
SERVE = ODOO_WORKERS=4 $(ODOO_HOST) serve $(ODOO_SRC)
load-odoo: need-odoo $(ODOO_ADDON)
	ODOO_LOG_DIR=$${ODOO_LOG_DIR:-$(abspath build)/odoo-logs-load} $(SERVE) $(ADDON_OUT)-$(SERIES_OF) vq_load=vq_base_data -- sh -c 'exec "$$ODOO_PY" -m harness load vq_load $(LOAD_ARGS)'

load-odoo-i386: need-odoo $(I386_ODOO_READS)
	+$(I386_ODOO) load-odoo

# Two servers with 2 workers each on one database, workers killed, PostgreSQL
# and one server restarted during concurrent creates (harness/chaos/run.py).
CHAOS_ARGS ?= --clients 8 --records 2000
chaos-odoo: need-odoo $(ODOO_ADDON)
	ODOO_LOG_DIR=$${ODOO_LOG_DIR:-$(abspath build)/odoo-logs-chaos} ODOO_WORKERS=2 ODOO_SERVERS=2 $(ODOO_HOST) serve $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF) \
		vq_chaos=vq_base_data -- sh -c 'exec "$$ODOO_PY" -m harness chaos vq_chaos $(CHAOS_ARGS)'

chaos-odoo-i386: need-odoo $(I386_ODOO_READS)
	+$(I386_ODOO) chaos-odoo

# The same on Debian 13 (19.0), with its python3 packages and PostgreSQL 17.
chaos-odoo-trixie-amd64: need-odoo $(ODOO_ADDON)
	+$(call ROOT_ODOO,trixie-amd64) ODOO_BUILT=yes chaos-odoo

# The same behind nginx, on PostgreSQL under Patroni (two nodes behind HAProxy,
# etcd), with faults on every part (each of harness/ha/run.py's): in synchronous, then asynchronous
# replication (harness/ha/run.py, harness/ha/stack.py); first the addon's
# tests with the browser tours through nginx (HA_TOURS=no leaves them out).
# Its logs go to build/odoo-logs-ha/, apart from test-odoo's of the same cell
# (as load-odoo's, chaos-odoo's, bench-odoo's and pot's to their own).
HA_ARGS ?= --clients 8 --records 2000
HA_TOURS ?= yes
ha-odoo: need-odoo $(ODOO_ADDON)
	ODOO_LOG_DIR=$${ODOO_LOG_DIR:-$(abspath build)/odoo-logs-ha} \
	ODOO_HA_TOURS=$(HA_TOURS) ODOO_WORKERS=2 ODOO_SERVERS=2 $(ODOO_HOST) ha $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF) \
		vq_ha=vq_base_data -- sh -c 'exec "$$ODOO_PY" -m harness ha-chaos vq_ha $(HA_ARGS)'
# CI's run of it: synchronous only, with a failover after the postmaster's
# kill and one after its freeze past the TTL, a switchover, a killed worker
# and a server restart.
ha-odoo-ci: HA_ARGS = --clients 8 --records 2000 --modes synchronous --plan kill,postmaster,freeze,switchover,server
ha-odoo-ci: HA_TOURS = no
ha-odoo-ci: ha-odoo
# The same stack kept up to be struck by hand (harness/ha/up.py): prints each
# part's address and pids and the patronictl line, then waits; Ctrl-C stops
# every part. ODOO_HA_MODE=asynchronous for asynchronous replication.
ha-up: need-odoo $(if $(ODOO_BUILT),,addon)
	ODOO_LOG_DIR=$${ODOO_LOG_DIR:-$(abspath build)/odoo-logs-ha-up} \
	ODOO_HA_TOURS=no ODOO_WORKERS=2 ODOO_SERVERS=2 $(ODOO_HOST) ha $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF) \
		vq_ha=vq_base_data -- sh -c 'exec "$$ODOO_PY" -m harness ha-up vq_ha'
# The same in the 32-bit root, with Debian 12's packages of every part.
ha-odoo-i386: need-odoo $(call ODOO_ADDON,dist/addon-i386)
	+$(I386_ODOO) ODOO_BUILT=yes HA_ARGS="$(HA_ARGS)" HA_TOURS=$(HA_TOURS) ha-odoo

# The compiled addon against its twin, the same addon with the module's calls
# written out in Python (made from the series' folder by bench/twin.py); and
# the app against a bare model (bench/addons/vq_bench_bare). Side by side.
BENCH_TWIN = $(abspath $(BUILD))/bench-twin
bench-odoo: need-odoo $(ODOO_ADDON)
	$(PY) bench/twin.py $(ADDON_OUT)-$(SERIES_OF)/vq_base_data $(BENCH_TWIN)-$(SERIES_OF)
	ODOO_LOG_DIR=$${ODOO_LOG_DIR:-$(abspath build)/odoo-logs-bench} $(SERVE) $(ADDON_OUT)-$(SERIES_OF),bench/addons,$(BENCH_TWIN)-$(SERIES_OF) \
		vq_bench_c=vq_base_data,vq_bench_batch vq_bench_py=vq_base_data_py,vq_bench_batch \
		vq_bench_app=vq_base_data vq_bench_bare=vq_bench_bare -- \
		sh -c 'exec "$$ODOO_PY" bench/bench_odoo.py vq_bench_c vq_bench_py vq_bench_app vq_bench_bare'

# What a create, an import row and a search by number cost as the table grows
# to a million bill types, against Odoo's partner tags (bench/bench_scale.py).
bench-scale: need-odoo $(ODOO_ADDON)
	ODOO_LOG_DIR=$${ODOO_LOG_DIR:-$(abspath build)/odoo-logs-scale} $(ODOO_HOST) serve $(ODOO_SRC) $(ADDON_OUT)-$(SERIES_OF) vq_scale=vq_base_data -- \
		sh -c 'exec "$$ODOO_PY" bench/bench_scale.py vq_scale'

# What a new machine makes on its first run, made from nothing and used once
# (tools/first-run): the caches later runs reuse can hide a broken first run.
FIRST_RUN_TREES ?= $(wildcard /var/cache/vq_base_data_cbase/odoo-1[789].0)
first-run:
	tools/first-run $(FIRST_RUN_TREES)

clean:
	rm -rf build build-i386 build-asan build-3.* build-pythons dist .venv .venv-i386 .venv-3.* \
		$(foreach r,$(OTHER_ROOTS),build-$(r) .venv-$(r))
