"""The wheel for this architecture: tagged manylinux2014, holding the binary the
tests ran against, found by type checkers once installed, and uninstalled cleanly."""
import hashlib
import pathlib
import platform
import shutil
import subprocess
import sys
import sysconfig
import textwrap
import zipfile

import pytest

from tools import pythons
from conftest import other_pythons

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
ARCH = {"x86_64": "x86_64", "i686": "i686", "i386": "i686"}.get(platform.machine(), platform.machine())
SUFFIX = sysconfig.get_config_var("EXT_SUFFIX")
# The wheel of the Python running the suite, the one the module was built for.
TAG = f"cp{sys.version_info[0]}{sys.version_info[1]}"


@pytest.fixture(scope="module")
def wheel():
    found = sorted((ROOT / "dist").glob(f"vq_base_data_cbase-1.0.7-{TAG}-{TAG}-*manylinux_2_17_{ARCH}.whl"))
    if not found:
        pytest.skip(f"no manylinux2014 {ARCH} wheel in dist/: run make wheel-here")
    return found[-1]


def make_venv(path, wheel):
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", str(path)], check=True)
    py = path / "bin" / "python"
    pip = [str(py), "-m", "pip", "--disable-pip-version-check", "-q"]
    subprocess.run([*pip, "install", "--no-index", "--no-deps", str(wheel)], check=True)
    site = pathlib.Path(subprocess.run([str(py), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                       check=True, capture_output=True, text=True).stdout.strip())
    return py, pip, site


@pytest.fixture(scope="module")
def installed(wheel, tmp_path_factory):
    """A plain venv with only the wheel in it."""
    return make_venv(tmp_path_factory.mktemp("installed") / "venv", wheel)


def test_wheel_is_tagged_manylinux2014(wheel):
    with zipfile.ZipFile(wheel) as z:
        tags = [line.split(": ", 1)[1] for line in z.read("vq_base_data_cbase-1.0.7.dist-info/WHEEL").decode().splitlines()
                if line.startswith("Tag: ")]
    assert sorted(tags) == [f"{TAG}-{TAG}-manylinux2014_{ARCH}", f"{TAG}-{TAG}-manylinux_2_17_{ARCH}"]
    out = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    report = " ".join(out.stdout.split())  # auditwheel wraps its lines to the terminal's width
    assert f'consistent with the following platform tag: "manylinux_2_17_{ARCH}"' in report, out.stdout


def test_wheel_holds_the_tested_binary(wheel, module_path):
    with zipfile.ZipFile(wheel) as z:
        shipped = z.read(f"vq_base_data_cbase{SUFFIX}")
    assert hashlib.sha256(shipped).hexdigest() == hashlib.sha256(module_path.read_bytes()).hexdigest()


def test_wheel_round_trip(wheel, tmp_path):
    py, pip, site = make_venv(tmp_path / "venv", wheel)
    installed = sorted(p.name for p in site.iterdir() if p.name.startswith("vq_base_data_cbase"))
    assert installed == ["vq_base_data_cbase-1.0.7.dist-info", "vq_base_data_cbase-stubs",
                         f"vq_base_data_cbase{SUFFIX}", "vq_base_data_cbase.pyi"]
    out = subprocess.run([str(py), "-c", "import vq_base_data_cbase as m; print(m.__version__, m.__file__)"],
                         capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout.split() == ["1.0.7", str(site / f"vq_base_data_cbase{SUFFIX}")], out.stderr
    subprocess.run([*pip, "uninstall", "-y", "vq_base_data_cbase"], check=True)
    assert [p.name for p in site.iterdir() if p.name.startswith("vq_base_data_cbase")] == []


@pytest.mark.parametrize("other", other_pythons())
def test_pip_refuses_the_wheel_on_another_python(wheel, other, tmp_path):
    subprocess.run([pythons.interpreter(other), "-m", "venv", str(tmp_path / "venv")], check=True)
    out = subprocess.run([str(tmp_path / "venv" / "bin" / "python"), "-m", "pip", "--disable-pip-version-check",
                          "install", "--no-index", "--no-deps", str(wheel)], capture_output=True, text=True)
    assert out.returncode != 0
    assert f"{wheel.name} is not a supported wheel on this platform" in out.stdout + out.stderr, out.stderr
    assert not list((tmp_path / "venv").rglob("vq_base_data_cbase*"))


GOOD = """
import vq_base_data_cbase as cbase
cbase.patch_meta_model({"MetaModel": type})
cbase.setup_demo_fields({"fields": object(), "attrs": {}})
version: str = cbase.__version__
"""
BAD = """
import vq_base_data_cbase as cbase
cbase.setup_demo_fields()
cbase.setup_demo_methods(arg0={})
"""


def checker_command(name, py):
    if name == "mypy":
        return [sys.executable, "-m", "mypy", "--no-incremental", "--strict", "--python-executable", str(py)]
    if shutil.which("node") is None:
        pytest.fail("pyright needs node on PATH (Debian's nodejs)")
    return [sys.executable, "-m", "pyright", "--pythonpath", str(py)]


@pytest.mark.parametrize("checker", ["mypy", "pyright"])
def test_type_checkers_find_the_installed_stub(installed, checker, tmp_path):
    py, _, _ = installed
    (tmp_path / "good.py").write_text(textwrap.dedent(GOOD))
    (tmp_path / "bad.py").write_text(textwrap.dedent(BAD))
    env = {"PATH": f"{pathlib.Path(sys.executable).parent}:/usr/bin:/bin", "HOME": str(tmp_path)}  # no MYPYPATH
    run = lambda f: subprocess.run([*checker_command(checker, py), f], capture_output=True, text=True,
                                   cwd=tmp_path, env=env)
    good, bad = run("good.py"), run("bad.py")
    assert good.returncode == 0, good.stdout + good.stderr
    assert bad.returncode == 1, bad.stdout + bad.stderr
    report = bad.stdout.replace("\u00a0", " ")
    # Both wrong calls, and nothing about a missing module or stub.
    assert "bad.py:3" in report and "bad.py:4" in report, report
    assert "stub" not in report.lower() and "not resolved" not in report, report
