"""The Python that runs Odoo in a run: the interpreter of the run's cell in
tools/pythons.py (ODOO_PY_VERSION, by default the one the addon ships for),
and on it either a venv with the tree's requirements.txt (ODOO_PYTHON=venv)
or Debian's python3 packages that Odoo's debian/control names
(ODOO_PYTHON=system); by default what the cell says. Whatever the clone's
place, the unprivileged user must be able to run it: the venvs and the
interpreters they are made from lie under /var/cache/vq_base_data_cbase."""
import hashlib
import os
import pathlib
import re
import shutil
import subprocess
import sys

from tools import pythons

from .debian import apt_install, available
from .made import is_ready, made_once
from .report import Failed, say

CACHE = pathlib.Path("/var/cache/vq_base_data_cbase")
# websocket-client: Odoo's browser tests talk to Chromium through it.
VENV_EXTRA = "websocket-client>=1.2,<2"
# Pins of Odoo's requirements.txt whose release no longer builds, each for
# the nearest release that does (the markers keep them to the Pythons they
# were pinned for).
PIN_FIXES = (
    ("cbor2", "5.4.2", "5.4.6", "its setup imports pkg_resources"),
    ("gevent", "21.8.0", "21.12.0", "its build asks for Cython>=3.0a9, and the Cython 3 releases fail on its sources"),
)
VERSION = "import sys; print(sys.version.split()[0])"


def fix_pins(requirements):
    """REQUIREMENTS with PIN_FIXES applied, and a line for each line changed
    (with its marker: pip takes it only on the Pythons that it names)."""
    said = []
    for name, pinned, fixed, why in PIN_FIXES:
        line = re.compile(rf"^{re.escape(name)}=={re.escape(pinned)}(?=\s|;|$)(?P<rest>.*)$".encode(), re.M | re.I)
        for found in line.finditer(requirements):
            marker = found["rest"].decode().split("#")[0].strip(" ;")
            said.append(f"{name} {pinned} replaced by {fixed}{f' ({marker})' if marker else ''}:"
                        f" {pinned} does not build any more, {why}")
        requirements = line.sub(rf"{name}=={fixed}\g<rest>".encode(), requirements)
    return requirements, said


def venv_stamp(requirements, version):
    """What a venv was made from: Odoo's requirements as installed, ours, the base Python."""
    digest = hashlib.sha256(requirements + f"{VENV_EXTRA}\n".encode()).hexdigest()[:16]
    return f"{digest}-{version}"


def version_of(exe):
    return subprocess.run([exe, "-c", VERSION], capture_output=True, text=True, check=True).stdout.strip()


def make_venv(folder, final, base, requirements):
    """A venv in FOLDER with REQUIREMENTS (Odoo's, pins fixed) and ours, to be used at FINAL."""
    subprocess.run([base, "-m", "venv", "--prompt", final.name, folder], check=True)
    pip = [folder / "bin" / "python", "-m", "pip", "install", "-q"]
    subprocess.run([*pip, "--upgrade", "pip<27", "setuptools<81", "wheel"], check=True)
    (folder / "requirements.txt").write_bytes(requirements)
    subprocess.run([*pip, "-r", folder / "requirements.txt", VENV_EXTRA], check=True, stdout=sys.stderr)
    # The scripts in bin/ and pyvenv.cfg name the folder they were made in.
    for made in [*(folder / "bin").iterdir(), folder / "pyvenv.cfg"]:
        if made.is_file() and not made.is_symlink():
            text = made.read_bytes()
            if bytes(folder) in text:
                made.write_bytes(text.replace(bytes(folder), bytes(final)))


def is_elf(path):
    with open(path, "rb") as f:
        return f.read(4) == b"\x7fELF"


def copy_build(build, folder, final, minor):
    """pyenv's BUILD copied into FOLDER, to run from FINAL. The build finds
    its libpython through an absolute RUNPATH into itself (/root, which the
    Odoo user cannot enter): the copy's binaries find it through their own
    folder ($ORIGIN). Its build settings (sysconfig, python-config, pkg-config,
    which the requirements' source builds read) name FINAL."""
    shutil.copytree(build, folder, symlinks=True, dirs_exist_ok=True)
    subprocess.run(["chmod", "-R", "a+rX,go-w", folder], check=True)
    old, lib = bytes(build), folder / "lib"
    settings = [*folder.glob(f"lib/python{minor}/_sysconfigdata_*.py"), *folder.glob("lib/pkgconfig/*.pc"),
                *(p for p in folder.glob(f"lib/python{minor}/config-*/*") if p.suffix != ".a"),
                *(folder / "bin").iterdir()]
    for path in settings:
        if path.is_file() and not path.is_symlink() and not is_elf(path):
            text = path.read_bytes()
            if old in text:
                path.write_bytes(text.replace(old, bytes(final)))
    for stale in folder.glob(f"lib/python{minor}/__pycache__/_sysconfigdata_*.pyc"):
        stale.unlink()
    binaries = [*(folder / "bin").iterdir(), *lib.glob("*.so*"), *lib.glob(f"python{minor}/lib-dynload/*.so")]
    for path in binaries:
        if not path.is_file() or path.is_symlink() or not is_elf(path):
            continue
        rpath = subprocess.run(["patchelf", "--print-rpath", path], capture_output=True, text=True,
                               check=True).stdout.strip()
        if str(build) in rpath:
            origin = "$ORIGIN/" + os.path.relpath(lib, path.parent)
            subprocess.run(["patchelf", "--set-rpath", rpath.replace(f"{build}/lib", origin), path], check=True)
    # The copy runs from itself: its prefix is where it lies, its libpython its own.
    exe = folder / "bin" / f"python{minor}"
    seen = subprocess.run([exe, "-c", "import sys, sysconfig; print(sys.prefix); print(sysconfig.get_config_var('LIBDIR'))"],
                          capture_output=True, text=True, check=True).stdout.split()
    loads = subprocess.run(["ldd", exe], capture_output=True, text=True, check=True).stdout
    libpython = re.search(rf"^\s*libpython{re.escape(minor)}\S* => (\S+)", loads, re.M)
    if seen != [str(folder), f"{final}/lib"] or not libpython or \
            pathlib.Path(libpython[1]).resolve().parent != lib.resolve():
        raise Failed(f"the copy of {build} does not run from itself: prefix and LIBDIR {seen}, ldd:\n{loads}")


def runnable_copy(exe, minor):
    """The interpreter EXE of a pyenv build, or of a copy of that build under
    CACHE when the build lies where the Odoo user cannot go."""
    build = pathlib.Path(exe).resolve().parent.parent
    full = version_of(exe)
    target = CACHE / f"python-{full}"
    apt_install("patchelf")
    stamp = f"{build} {full}"
    if not is_ready(target, stamp):
        say(f"copying {build} to {target}, where the Odoo user can run it")
    made_once(target, stamp, lambda folder, final: copy_build(build, folder, final, minor))
    return str(target / "bin" / f"python{minor}")


class OdooPython:
    """The Python asked for a run; ready() makes it and gives its path."""

    def __init__(self, tree):
        self.tree = tree
        self.version = os.environ.get("ODOO_PY_VERSION") or pythons.DEFAULT
        try:
            self.cell = pythons.odoo_run(tree.series, self.version)
        except pythons.Missing as missing:
            raise Failed(str(missing)) from None
        self.packages = os.environ.get("ODOO_PYTHON") or self.cell.packages
        if self.packages not in ("venv", "system"):
            raise Failed(f"ODOO_PYTHON={self.packages}: venv or system")
        self.path = None

    def ready(self):
        self.path = self.system() if self.packages == "system" else self.venv()
        return self.path

    def system(self):
        # "python3-lxml-html-clean | python3-lxml": Debian 12 has the second only.
        have = [p for p in self.tree.debian_depends() if available(p)]
        # python3-gevent: the prefork server (--workers) starts a gevent worker.
        # python3-websocket: the browser tests talk to Chromium through it.
        apt_install(*have, "python3-setuptools", "python3-pip", "python3-gevent", "python3-websocket")
        return "/usr/bin/python3"

    def venv(self):
        series, minor = self.tree.series, self.version
        # Outside the clone, which may sit in a folder the unprivileged user cannot enter.
        venv = pathlib.Path(os.environ.get("ODOO_VENV") or CACHE / f"odoo-venv-{series}-py{minor}")
        try:
            base = pythons.odoo_interpreter(series, minor)
        except pythons.Missing as missing:
            raise Failed(str(missing)) from None
        # Build dependencies of the requirements that have no wheel for this Python.
        build_deps = ["libldap2-dev", "libsasl2-dev", "libpq-dev", "build-essential"]
        if base.startswith("/usr/bin/"):
            apt_install(f"python{minor}-venv", f"python{minor}-dev", *build_deps)
        else:
            apt_install(*build_deps)
            base = runnable_copy(base, minor)
        requirements, fixes = fix_pins(self.tree.requirements())
        stamp = venv_stamp(requirements, version_of(base))
        if not is_ready(venv, stamp):
            say(f"making {venv} with CPython {minor} from {self.tree.src}/requirements.txt"
                " (or waiting for another run making it)")
            for fix in fixes:
                say(f"requirements.txt: {fix}")
        made_once(venv, stamp, lambda folder, final: make_venv(folder, final, base, requirements))
        return str(venv / "bin" / "python")
