"""The entry point turns away interpreters other than the CPython it was built for."""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

from tools import pythons
from conftest import BUILT, other_pythons

MAJOR, MINOR = sys.version_info[:2]
MESSAGE = ("Python version mismatch: module was compiled for Python %s, "
           "but the interpreter version is incompatible: {}." % BUILT)

# An embedding host that reports a version string of our choosing: the module's
# call to Py_GetVersion binds to the executable's definition before libpython's.
FAKE_VERSION_HOST = r"""
#include <Python.h>
static const char *fake_version;
const char *Py_GetVersion(void) { return fake_version; }
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    fake_version = argv[1];
    Py_Initialize();
    int rc = PyRun_SimpleString(
        "try:\n"
        "    import vq_base_data_cbase\n"
        "    print('imported', vq_base_data_cbase.__version__)\n"
        "except ImportError as e:\n"
        "    print('ImportError:', e)\n");
    return Py_FinalizeEx() < 0 || rc != 0;
}
"""


@pytest.fixture(scope="module")
def fake_version_host(tmp_path_factory):
    if shutil.which("cc") is None:
        pytest.skip("no C compiler")
    cfg = f"python{sysconfig.get_python_version()}-config"
    config = shutil.which(cfg, path=str(pathlib.Path(sys.executable).resolve().parent)) or shutil.which(cfg)
    if config is None:
        pytest.skip(f"{cfg} not found")
    flags = subprocess.run([config, "--cflags", "--ldflags", "--embed"], check=True,
                           capture_output=True, text=True).stdout.split()
    libdir = sysconfig.get_config_var("LIBDIR")
    work = tmp_path_factory.mktemp("host")
    (work / "host.c").write_text(FAKE_VERSION_HOST)
    exe = work / "host"
    subprocess.run(["cc", str(work / "host.c"), "-o", str(exe), *flags, f"-Wl,-rpath,{libdir}"],
                   check=True, capture_output=True)
    return exe


@pytest.mark.parametrize("version,accepted", [
    (f"{BUILT}.4 (main, Jun  1 2023) [GCC 12.2.0]", True),
    (f"{BUILT} x", True),
    (BUILT, True),
    (f"{MAJOR}.{MINOR + 1}.1 (main)", False),
    (f"{MAJOR}.{MINOR - 1}.13", False),
    (f"{BUILT}0.0", False),  # 3.110 for a 3.11 build
    ("3.1", False),  # a prefix of every 3.1x
    ("", False),
    ("2.7.18", False),
])
def test_gate_on_reported_version(fake_version_host, module_path, version, accepted):
    env = {**os.environ, "PYTHONPATH": str(module_path.parent)}
    out = subprocess.run([str(fake_version_host), version], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    expected = "imported 1.0.7" if accepted else "ImportError: " + MESSAGE.format(version)
    assert out.stdout == expected + "\n"


@pytest.mark.parametrize("other", other_pythons())
def test_other_interpreter_refused(other, module_path, tmp_path):
    python = pythons.interpreter(other)  # fails naming what is missing
    # Under its plain name the binary is loadable by any CPython's importer.
    shutil.copy(module_path, tmp_path / "vq_base_data_cbase.so")
    script = ("import sys\ntry:\n    import vq_base_data_cbase\nexcept ImportError as e:\n"
              "    assert 'vq_base_data_cbase' not in sys.modules\n"
              "    print(sys.version_info[:2], str(e) == %r.format(sys.version) or str(e))\n"
              "else:\n    print('imported')\n" % MESSAGE)
    out = subprocess.run([python, "-c", script], capture_output=True, text=True, cwd=tmp_path,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout == f"{tuple(map(int, other.split('.')))} True\n"
