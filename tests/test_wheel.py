"""The wheel for this architecture installs, imports from outside the tree, and uninstalls cleanly."""
import pathlib
import platform
import subprocess
import sys
import sysconfig

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
ARCH = {"x86_64": "x86_64", "i686": "i686", "i386": "i686"}.get(platform.machine(), platform.machine())


@pytest.fixture(scope="module")
def wheel():
    found = sorted((ROOT / "dist").glob(f"vq_base_data_cbase-1.0.7-cp311-cp311-manylinux_*_{ARCH}.whl"))
    if not found:
        pytest.skip(f"no {ARCH} wheel in dist/: run make wheel-here")
    return found[-1]


def test_wheel_round_trip(wheel, tmp_path):
    venv = tmp_path / "venv"
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", str(venv)], check=True)
    py = venv / "bin" / "python"
    pip = [str(py), "-m", "pip", "--disable-pip-version-check", "-q"]
    subprocess.run([*pip, "install", "--no-index", "--no-deps", str(wheel)], check=True)
    site = pathlib.Path(subprocess.run([str(py), "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                       check=True, capture_output=True, text=True).stdout.strip())
    installed = sorted(p.name for p in site.iterdir() if p.name.startswith("vq_base_data_cbase"))
    suffix = sysconfig.get_config_var("EXT_SUFFIX")
    assert installed == ["vq_base_data_cbase-1.0.7.dist-info", f"vq_base_data_cbase{suffix}",
                         "vq_base_data_cbase.pyi"]
    out = subprocess.run([str(py), "-c", "import vq_base_data_cbase as m; print(m.__version__, m.__file__)"],
                         capture_output=True, text=True, cwd=tmp_path)
    assert out.stdout.split() == ["1.0.7", str(site / f"vq_base_data_cbase{suffix}")], out.stderr
    subprocess.run([*pip, "uninstall", "-y", "vq_base_data_cbase"], check=True)
    assert [p.name for p in site.iterdir() if p.name.startswith("vq_base_data_cbase")] == []
