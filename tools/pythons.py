#!/usr/bin/env python3
"""The CPythons the module is built and tested for, and where each one's
interpreter comes from.

    pythons.py list [ARCH]          the versions served on ARCH (default: this machine's)
    pythons.py exe VERSION... [--arch ARCH]
                                    each one's interpreter, one a line; fails naming what is missing
    pythons.py odoo VERSION [--arch ARCH]
                                    the Odoo series that run on that Python
    pythons.py runs                 the Odoo runs of the addon (RUNS), one a line:
                                    series, Python, architecture, the make goal that runs it
    pythons.py odoo-exe SERIES VERSION [--arch ARCH]
                                    the interpreter that Odoo's Python is made from in that run;
                                    fails naming what is missing

An interpreter comes either from pyenv on this machine (the newest build of that
minor version under `pyenv root`/versions) or from a named root made by a tool
of this repository, where it is a path inside that root.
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
    root: str | None = None  # None: pyenv on this machine; else the root's name
    exe: str | None = None  # inside the root; for pyenv, found at run time

    @property
    def odoo(self):
        return tuple(s for s, versions in ODOO_SERIES.items() if self.version in versions)


TABLE = (
    Python("3.10", "x86_64"),
    Python("3.11", "x86_64"),
    Python("3.12", "x86_64"),
    Python("3.13", "x86_64"),
    # tools/i386-root: Debian 12 i386, whose python3 is 3.11.
    Python("3.11", "i686", root="bookworm-i386", exe="/usr/bin/python3.11"),
)


# Where the addon's tests and tours run under Odoo: a series on a CPython, on
# this machine (root None) or in a root that a tool of this repository makes.
# A new cell is one more entry (and, for a new root, its goal in GOALS).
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

    @property
    def goal(self):
        return GOALS[self.root]


GOALS = {None: "test-odoo", "bookworm-i386": "test-odoo-i386"}
RUNS = (
    # Debian 12's own python3.11: on x86_64 in a venv, in the 32-bit root with its python3 packages.
    *(OdooRun(s, "3.11", "x86_64", exe="/usr/bin/python3.11") for s in ODOO_SERIES),
    *(OdooRun(s, "3.11", "i686", root="bookworm-i386", exe="/usr/bin/python3", packages="system")
      for s in ODOO_SERIES),
    # The Python of each series' own Docker image (and, for 18.0 and 19.0, of its packages).
    OdooRun("17.0", "3.10", "x86_64"),
    OdooRun("18.0", "3.12", "x86_64"),
    OdooRun("19.0", "3.12", "x86_64"),
)


class Missing(Exception):
    pass


def machine():
    m = platform.machine()
    return "i686" if re.fullmatch(r"i[3-6]86", m) else m


def served(arch=None):
    arch = arch or machine()
    return [p for p in TABLE if p.arch == arch]


def entry(version, arch=None):
    arch = arch or machine()
    for p in served(arch):
        if p.version == version:
            return p
    known = " ".join(p.version for p in served(arch)) or "none"
    raise Missing(f"CPython {version} is not served on {arch} (served there: {known})")


def pyenv_root():
    if shutil.which("pyenv"):
        out = subprocess.run(["pyenv", "root"], capture_output=True, text=True)
        if out.returncode == 0 and out.stdout.strip():
            return pathlib.Path(out.stdout.strip())
    return pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))


def interpreter(version, arch=None):
    """The interpreter's path: on this machine for pyenv, inside the root for a root."""
    p = entry(version, arch)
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
        return interpreter(version, arch)
    if r.root is None and not os.access(r.exe, os.X_OK):
        raise Missing(f"CPython {version} for Odoo {series}: no {r.exe}")
    return r.exe


def main(argv=None):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    sub = ap.add_subparsers(dest="cmd", required=True)
    ls = sub.add_parser("list")
    ls.add_argument("arch", nargs="?")
    ex = sub.add_parser("exe")
    ex.add_argument("versions", nargs="*")
    ex.add_argument("--arch")
    od = sub.add_parser("odoo")
    od.add_argument("version")
    od.add_argument("--arch")
    sub.add_parser("runs")
    oe = sub.add_parser("odoo-exe")
    oe.add_argument("series")
    oe.add_argument("version")
    oe.add_argument("--arch")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "list":
            print(*(p.version for p in served(args.arch)))
        elif args.cmd == "exe":
            # All looked up before any is printed: one missing fails the lot.
            print("\n".join([interpreter(v, args.arch) for v in args.versions]))
        elif args.cmd == "odoo":
            print(*entry(args.version, args.arch).odoo)
        elif args.cmd == "runs":
            for r in RUNS:
                print(r.series, r.version, r.arch, r.goal)
        else:
            print(odoo_interpreter(args.series, args.version, args.arch))
    except Missing as e:
        print(f"pythons.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
