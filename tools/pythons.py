#!/usr/bin/env python3
"""The CPythons the module is built and tested for, and where each one's
interpreter comes from.

    pythons.py list [ARCH]          the versions served on ARCH (default: this machine's)
    pythons.py exe VERSION... [--arch ARCH]
                                    each one's interpreter, one a line; fails naming what is missing
    pythons.py odoo VERSION [--arch ARCH]
                                    the Odoo series that run on that Python
    pythons.py series SERIES [--arch ARCH]
                                    the versions served on ARCH that the Odoo series runs on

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


def of_series(series, arch=None):
    if series not in ODOO_SERIES:
        raise Missing(f"Odoo {series} is not a series of this table (only {', '.join(ODOO_SERIES)})")
    return [p for p in served(arch) if p.version in ODOO_SERIES[series]]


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
    se = sub.add_parser("series")
    se.add_argument("series")
    se.add_argument("--arch")
    args = ap.parse_args(argv)
    try:
        if args.cmd == "list":
            print(*(p.version for p in served(args.arch)))
        elif args.cmd == "exe":
            # All looked up before any is printed: one missing fails the lot.
            print("\n".join([interpreter(v, args.arch) for v in args.versions]))
        elif args.cmd == "odoo":
            print(*entry(args.version, args.arch).odoo)
        else:
            print(*(p.version for p in of_series(args.series, args.arch)))
    except Missing as e:
        print(f"pythons.py: {e}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
