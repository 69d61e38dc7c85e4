#!/usr/bin/env python3
"""The CPythons the module is built and tested for, where each one's
interpreter comes from, and the Debian roots that some of them live in.

    pythons.py table                every Python served: version, architecture, source
    pythons.py list                 the versions runnable here
    pythons.py exe VERSION...       each one's interpreter here, one a line; fails naming what is missing
    pythons.py odoo VERSION         the Odoo series that run on that Python
    pythons.py series SERIES [--arch ARCH]
                                    the versions runnable here that the Odoo series runs on;
                                    with --arch, those built for that architecture anywhere
    pythons.py build-dir VERSION --arch ARCH
                                    the build folder of that version's binary for that architecture
    pythons.py builds               every Python served, for make, one word each:
                                    version:arch:folder of its binary:source:builds|borrows:
                                    the Odoo series it runs, comma-separated
    pythons.py roots [--arch ARCH]  the roots' names (those of that architecture)
    pythons.py runs                 the Odoo runs of the addon (RUNS), one a line:
                                    series, Python, architecture, the make goal that runs it,
                                    CI's lane for it
    pythons.py odoo-exe SERIES VERSION [--arch ARCH]
                                    the interpreter that Odoo's Python is made from in that run;
                                    fails naming what is missing
    pythons.py root NAME            one line for tools/debian-root: suite, Debian
                                    architecture, interpreter, packages
    pythons.py borrows NAME         the version of this machine's build that the
                                    root's suite runs on, or nothing: it builds its own
    pythons.py make-vars NAME|VERSION [--binary] [--odoo]
                                    make's PYTHON, VENV and BUILD for a root's Python or
                                    one of this machine's; --binary: BUILD is the folder
                                    of the binary it runs on (a borrowed one); --odoo:
                                    ODOO_PY_VERSION as well
    pythons.py version              the running interpreter's version: 3.11

An interpreter comes either from pyenv on this machine (the newest build of that
minor version under `pyenv root`/versions) or from a root that tools/debian-root
makes, where it is a path inside that root. "Here" is a root for a process that
tools/debian-root runs there (it names the root in VQ_ROOT), else this machine
with pyenv's builds for its architecture.
"""
import argparse
import dataclasses
import os
import pathlib
import platform
import re
import shutil
import subprocess
import sys

DEFAULT = "3.11"  # what `make build`, `make test` and the addon are built with

# The Pythons that each Odoo series runs on.
ODOO_SERIES = {
    "17.0": ("3.10", "3.11"),
    "18.0": ("3.10", "3.11", "3.12"),
    "19.0": ("3.10", "3.11", "3.12", "3.13"),
}


@dataclasses.dataclass(frozen=True)
class Python:
    version: str  # "3.12"
    arch: str  # uname -m as Linux spells it: x86_64, i686
    root: str | None = None  # None: pyenv on this machine; else a name in ROOTS
    exe: str | None = None  # inside the root; for pyenv, found at run time
    # False: the suite runs on this machine's build of the same version and
    # architecture (the binary its wheel ships) instead of a build of its own.
    builds: bool = True

    @property
    def source(self):
        return self.root or "pyenv"

    def _named(self, stem):
        # The default Python's folders have no suffix; the 32-bit Debian 12
        # root's keep the names they had before there were other roots.
        if self.root is None:
            return stem if self.version == DEFAULT else f"{stem}-{self.version}"
        return f"{stem}-i386" if self.root == "bookworm-i386" else f"{stem}-{self.root}"

    @property
    def venv(self):
        """Its venv in the clone: make's VENV for it."""
        return self._named(".venv")

    @property
    def folder(self):
        """Its build folder in the clone, make's BUILD for it: its build, and
        what its Odoo runs write, where it borrows its binary."""
        return self._named("build")

    @property
    def build_dir(self):
        """The build folder of its binary: its own, or the one it borrows."""
        return self.folder if self.builds else built(self.version, self.arch).build_dir


@dataclasses.dataclass(frozen=True)
class Root:
    suite: str  # Debian's code name
    arch: str  # Debian's name for the architecture: amd64, i386
    packages: tuple[str, ...]


def suite_packages(testsuite):
    """What the module's suite needs in a root: the compiler and the tools the
    tests call, the Python with headers and venv, the testsuite package that
    brings _testcapi (the allocation-failure tests), nodejs for pyright, git for
    the Odoo harness (the addon's last release)."""
    return ("ca-certificates", "g++", "make", "binutils", "gdb", "python3-dev", "python3-venv", testsuite,
            "nodejs", "git")


# The root of the default Python's 32-bit build (make build-i386, test-i386).
DEFAULT_ROOT = "bookworm-i386"
ROOTS = {
    "bookworm-i386": Root("bookworm", "i386", suite_packages("libpython3.11-testsuite")),
    "trixie-amd64": Root("trixie", "amd64", suite_packages("libpython3.13-testsuite")),
    "trixie-i386": Root("trixie", "i386", suite_packages("libpython3.13-testsuite")),
}

TABLE = (
    Python("3.10", "x86_64"),
    Python("3.11", "x86_64"),
    Python("3.12", "x86_64"),
    Python("3.13", "x86_64"),
    # Each root's python3: Debian 12's is 3.11, Debian 13's 3.13.
    Python("3.13", "x86_64", root="trixie-amd64", exe="/usr/bin/python3.13", builds=False),
    Python("3.11", "i686", root="bookworm-i386", exe="/usr/bin/python3.11"),
    Python("3.13", "i686", root="trixie-i386", exe="/usr/bin/python3.13"),
)


# Where the addon's tests and tours run under Odoo: a series on a CPython, on
# this machine (root None) or in a root of ROOTS. A new cell is one more entry
# (and, for a new root, its goal in GOALS).
@dataclasses.dataclass(frozen=True)
class OdooRun:
    series: str
    version: str
    arch: str
    root: str | None = None
    # The interpreter: a path (inside the root, for a root); None: pyenv's, as for the module.
    exe: str | None = None
    # "venv": a venv with the tree's requirements.txt; "system": the root's python3-* packages.
    packages: str = "venv"
    # CI runs its cells in two lanes side by side, each lane's one after the
    # other; each run has its own scratch and log folders, so the lanes only
    # even the runs' lengths out.
    lane: int = 1

    @property
    def goal(self):
        return GOALS[self.root]


GOALS = {None: "test-odoo", "bookworm-i386": "test-odoo-i386",
         "trixie-amd64": "test-odoo-trixie-amd64", "trixie-i386": "test-odoo-trixie-i386"}
RUNS = (
    # Debian 12's own python3.11: on x86_64 in a venv, in the 32-bit root with its python3 packages.
    *(OdooRun(s, "3.11", "x86_64", exe="/usr/bin/python3.11") for s in ODOO_SERIES),
    *(OdooRun(s, "3.11", "i686", root="bookworm-i386", exe="/usr/bin/python3", packages="system", lane=2)
      for s in ODOO_SERIES),
    # The Python of each series' own Docker image (and, for 18.0 and 19.0, of its packages).
    OdooRun("17.0", "3.10", "x86_64"),
    OdooRun("18.0", "3.12", "x86_64"),
    OdooRun("19.0", "3.12", "x86_64", lane=2),
    # Debian 13: its python3 packages and PostgreSQL 17.
    *(OdooRun("19.0", "3.13", arch, root=root, exe="/usr/bin/python3", packages="system", lane=2)
      for arch, root in (("x86_64", "trixie-amd64"), ("i686", "trixie-i386"))),
)


class Missing(Exception):
    pass


def machine():
    m = platform.machine()
    return "i686" if re.fullmatch(r"i[3-6]86", m) else m


def here():
    """The Pythons runnable here: a root's own inside it, else pyenv's for this machine."""
    root = os.environ.get("VQ_ROOT") or None
    return [p for p in TABLE if p.root == root and p.arch == machine()]


def entry(version):
    for p in here():
        if p.version == version:
            return p
    where = os.environ.get("VQ_ROOT") or f"pyenv on {machine()}"
    known = " ".join(p.version for p in here()) or "none"
    raise Missing(f"CPython {version} is not served by {where} (served there: {known})")


def root_python(name):
    if name not in ROOTS:
        raise Missing(f"no root {name!r} (roots: {' '.join(ROOTS)})")
    return next(p for p in TABLE if p.root == name)


def of_series(series, arch=None):
    if series not in ODOO_SERIES:
        raise Missing(f"Odoo {series} is not a series of this table (only {', '.join(ODOO_SERIES)})")
    found = here() if arch is None else [p for p in TABLE if p.arch == arch and p.builds]
    return [p for p in found if p.version in ODOO_SERIES[series]]


def built(version, arch):
    """The Python whose build is the binary for that version and architecture."""
    for p in TABLE:
        if (p.version, p.arch) == (version, arch) and p.builds:
            return p
    raise Missing(f"no build of CPython {version} for {arch} in tools/pythons.py")


def pyenv_root():
    if shutil.which("pyenv"):
        out = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        if out.returncode == 0 and out.stdout.strip():
            return pathlib.Path(out.stdout.strip())
    return pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))


def interpreter(version):
    """The interpreter's path here: on this machine for pyenv, inside the root in a root."""
    p = entry(version)
    if p.root is not None:
        return p.exe
    versions = pyenv_root() / "versions"
    # Plain releases only (3.13.0, not 3.13.0t or 3.13-dev), newest patch first.
    builds = sorted((d for d in versions.glob(f"{version}.*") if re.fullmatch(rf"{re.escape(version)}\.\d+", d.name)),
                    key=lambda d: int(d.name.rsplit(".", 1)[1]), reverse=True)
    for d in builds:
        exe = d / "bin" / f"python{version}"
        if exe.is_file() and os.access(exe, os.X_OK):
            return str(exe)
    raise Missing(f"CPython {version} for {p.arch}: no pyenv build at {versions}/{version}.<patch>/bin/python{version}"
                  f" (install one with `pyenv install {version}`)")


def make_vars(name, binary=False, odoo=False):
    """The make variables that put a make in that Python's folders."""
    if name in ROOTS:
        p = root_python(name)
        exe = p.exe
    else:
        p = entry(name)
        exe = interpreter(name)
    words = [f"PYTHON={exe}", f"VENV={p.venv}", f"BUILD={p.build_dir if binary else p.folder}"]
    if odoo:
        words.append(f"ODOO_PY_VERSION={p.version}")
    return " ".join(words)


def odoo_run(series, version, arch=None):
    arch = arch or machine()
    for r in RUNS:
        if (r.series, r.version, r.arch) == (series, version, arch):
            return r
    known = ", ".join(r.version for r in RUNS if (r.series, r.arch) == (series, arch)) or "none"
    raise Missing(f"no Odoo {series} run on CPython {version} for {arch} in tools/pythons.py (its Pythons: {known})")


def odoo_interpreter(series, version, arch=None):
    r = odoo_run(series, version, arch)
    if r.exe is None:
        return interpreter(version)
    if r.root is None and not os.access(r.exe, os.X_OK):
        raise Missing(f"CPython {version} for Odoo {series}: no {r.exe}")
    return r.exe


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    sub.add_parser("table")
    sub.add_parser("list")
    sub.add_parser("exe").add_argument("versions", nargs="*")
    sub.add_parser("odoo").add_argument("version")
    se = sub.add_parser("series")
    se.add_argument("series")
    se.add_argument("--arch")
    bd = sub.add_parser("build-dir")
    bd.add_argument("version")
    bd.add_argument("--arch", required=True)
    sub.add_parser("builds")
    sub.add_parser("roots").add_argument("--arch")
    sub.add_parser("runs")
    oe = sub.add_parser("odoo-exe")
    oe.add_argument("series")
    oe.add_argument("version")
    oe.add_argument("--arch")
    sub.add_parser("root").add_argument("name")
    sub.add_parser("borrows").add_argument("name")
    mv = sub.add_parser("make-vars")
    mv.add_argument("name")
    mv.add_argument("--binary", action="store_true")
    mv.add_argument("--odoo", action="store_true")
    sub.add_parser("version")
    sub.add_parser("odoo-series")
    sub.add_parser("default")
    sub.add_parser("default-root")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "table":
            for p in TABLE:
                print(p.version, p.arch, p.source)
        elif args.cmd == "list":
            print(*(p.version for p in here()))
        elif args.cmd == "exe":
            # All looked up before any is printed: one missing fails the lot.
            print("\n".join([interpreter(v) for v in args.versions]))
        elif args.cmd == "odoo":
            if all(p.version != args.version for p in TABLE):
                raise Missing(f"CPython {args.version} is not served")
            print(*(s for s, versions in ODOO_SERIES.items() if args.version in versions))
        elif args.cmd == "series":
            print(*(p.version for p in of_series(args.series, args.arch)))
        elif args.cmd == "build-dir":
            print(built(args.version, args.arch).build_dir)
        elif args.cmd == "builds":
            print(*(f"{p.version}:{p.arch}:{p.build_dir}:{p.source}:{'builds' if p.builds else 'borrows'}:"
                    + ",".join(s for s, versions in ODOO_SERIES.items() if p.version in versions) for p in TABLE))
        elif args.cmd == "roots":
            print(*(p.root for p in TABLE if p.root and args.arch in (None, p.arch)))
        elif args.cmd == "runs":
            for r in RUNS:
                print(r.series, r.version, r.arch, r.goal, r.lane)
        elif args.cmd == "odoo-exe":
            print(odoo_interpreter(args.series, args.version, args.arch))
        elif args.cmd == "make-vars":
            print(make_vars(args.name, args.binary, args.odoo))
        elif args.cmd == "version":
            print("%d.%d" % sys.version_info[:2])
        elif args.cmd == "odoo-series":
            print(*ODOO_SERIES)
        elif args.cmd == "default":
            print(DEFAULT)
        elif args.cmd == "default-root":
            print(DEFAULT_ROOT)
        elif args.cmd == "borrows":
            p = root_python(args.name)
            if not p.builds:
                print(p.version)
        else:
            p = root_python(args.name)
            r = ROOTS[p.root]
            print(r.suite, r.arch, p.exe, *r.packages)
    except Missing as e:
        print(f"pythons.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
