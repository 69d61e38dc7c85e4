"""The source distribution: the sources that build the module and no build output;
pip builds, installs and imports it in a fresh venv of the Python running the
suite and of the oldest and newest Pythons served."""
import pathlib
import subprocess
import sys
import tarfile

import pytest

from tools import pythons
from conftest import BUILT

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
SDIST = ROOT / "dist" / "vq_base_data_cbase-1.0.7.tar.gz"
TOP = "vq_base_data_cbase-1.0.7/"


@pytest.fixture(scope="module")
def members():
    if not SDIST.exists():
        pytest.skip("no sdist in dist/: run make sdist")
    with tarfile.open(SDIST) as tar:
        return [m.name for m in tar.getmembers() if m.isfile()]


def test_sdist_holds_the_sources_and_no_build_output(members):
    assert all(m.startswith(TOP) for m in members)
    names = {m[len(TOP):] for m in members}
    assert {"pyproject.toml", "CMakeLists.txt", "README.md", "src/main.cpp", "src/vq_base_data_cbase.pyi",
            "PKG-INFO"} <= names
    built = [n for n in names if n.endswith((".so", ".o", ".whl", ".pyc")) or
             n.split("/")[0].startswith(("build", "dist", ".venv")) or "CMakeCache.txt" in n]
    assert built == []


SERVED = [p.version for p in pythons.here()]


@pytest.mark.parametrize("version", sorted({BUILT, SERVED[0], SERVED[-1]}))
def test_pip_builds_and_installs_the_sdist(members, version, tmp_path):
    venv = tmp_path / "venv"
    base = getattr(sys, "_base_executable", sys.executable) if version == BUILT else pythons.interpreter(version)
    subprocess.run([base, "-m", "venv", str(venv)], check=True)
    py = venv / "bin" / "python"
    out = subprocess.run([str(py), "-m", "pip", "--disable-pip-version-check", "-q", "install", str(SDIST)],
                         capture_output=True, text=True, timeout=900)
    assert out.returncode == 0, out.stdout[-3000:] + out.stderr[-3000:]
    check = subprocess.run([str(py), "-c", "import sys, vq_base_data_cbase as m; "
                            "print('%d.%d' % sys.version_info[:2], m.__version__, m.__file__)"],
                           capture_output=True, text=True, cwd=tmp_path)
    python, installed, path = check.stdout.split()
    assert (python, installed) == (version, "1.0.7") and path.startswith(str(venv)), check.stderr
    assert f".cpython-{version.replace('.', '')}-" in path
