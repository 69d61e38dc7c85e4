"""The entry point turns away interpreters other than CPython 3.11."""
import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig

import pytest

MESSAGE = ("Python version mismatch: module was compiled for Python 3.11, "
           "but the interpreter version is incompatible: {}.")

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
    ("3.11.4 (main, Jun  1 2023) [GCC 12.2.0]", True),
    ("3.11 x", True),
    ("3.11", True),
    ("3.12.1 (main)", False),
    ("3.10.13", False),
    ("3.110.0", False),
    ("3.1", False),
    ("", False),
    ("2.7.18", False),
])
def test_gate_on_reported_version(fake_version_host, module_path, version, accepted):
    env = {**os.environ, "PYTHONPATH": str(module_path.parent)}
    out = subprocess.run([str(fake_version_host), version], capture_output=True, text=True, env=env)
    assert out.returncode == 0, out.stderr
    expected = "imported 1.0.7" if accepted else "ImportError: " + MESSAGE.format(version)
    assert out.stdout == expected + "\n"


def other_interpreters():
    pyenv = pathlib.Path(os.environ.get("PYENV_ROOT", pathlib.Path.home() / ".pyenv"))
    found = []
    for minor in ("3.10", "3.12"):  # 3.13 cannot even load it: a symbol it needs is gone
        candidates = sorted(pyenv.glob(f"versions/{minor}.*/bin/python{minor}"))
        exe = str(candidates[-1]) if candidates else shutil.which(f"python{minor}")
        if exe:
            probe = subprocess.run([exe, "-c", "import sys; print(sys.version_info[:2])"],
                                   capture_output=True, text=True)
            if probe.returncode == 0 and probe.stdout.strip() == str(tuple(map(int, minor.split(".")))):
                found.append(pytest.param(exe, id=minor))
    return found or [pytest.param(None, marks=pytest.mark.skip(reason="no other CPython on this machine"))]


@pytest.mark.parametrize("python", other_interpreters())
def test_other_interpreter_refused(python, module_path, tmp_path):
    # Under its plain name the binary is loadable by any CPython's importer.
    shutil.copy(module_path, tmp_path / "vq_base_data_cbase.so")
    script = ("import sys\ntry:\n    import vq_base_data_cbase\nexcept ImportError as e:\n"
              "    assert 'vq_base_data_cbase' not in sys.modules\n"
              "    print(str(e) == %r.format(sys.version))\nelse:\n    print('imported')\n" % MESSAGE)
    out = subprocess.run([python, "-c", script], capture_output=True, text=True, cwd=tmp_path,
                         env={**os.environ, "PYTHONPATH": str(tmp_path)})
    assert out.returncode == 0, out.stderr
    assert out.stdout == "True\n"
