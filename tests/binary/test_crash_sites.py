"""The sweeps' crash classifier: whose code a dead child died in, from its core or a re-run."""
import os
import shutil
import signal
import subprocess

import pytest

import faults

pytestmark = pytest.mark.skipif(shutil.which("gdb") is None, reason="needs gdb")
with_cores = pytest.mark.skipif(not faults.cores_here(), reason="the kernel writes no core into the child's folder")

# A stand-in for the module: a shared object of ours that crashes where asked.
LOAD = "import ctypes, os, sys; lib = ctypes.CDLL(os.environ['CRASH_FIXTURE'])\n"
INTERPRETER = "import ctypes; ctypes.pythonapi.PyLong_AsLong.argtypes = [ctypes.c_void_p]\n"


@pytest.fixture(scope="module")
def fixture_lib(tmp_path_factory):
    cc = shutil.which("cc")
    if cc is None:
        pytest.skip("needs a C compiler")
    out = tmp_path_factory.mktemp("lib") / "libcrash_fixture.so"
    subprocess.run([cc, "-O0", "-g", "-shared", "-fPIC", "-o", str(out), str(faults.ROOT / "tests/binary/crash_fixture.c")],
                   check=True)
    os.environ["CRASH_FIXTURE"] = str(out)  # the children inherit it
    yield out
    del os.environ["CRASH_FIXTURE"]


# name: (child, expected site, signal, part of a frame the stack must show)
# (Debian's interpreter is stripped: of its own functions only the exported ones have names.)
CASES = {
    "module's code": (LOAD + "lib.crash_here()", "module", "SIGSEGV", "crash_here (libcrash_fixture.so)"),
    "libc under the module": (LOAD + "lib.crash_in_libc(None)", "module", "SIGSEGV", "crash_in_libc ("),
    "abort in the module": (LOAD + "lib.abort_here()", "module", "SIGABRT", "abort_here ("),
    "interpreter under the module": (LOAD + "lib.crash_in_interpreter()", "interpreter", "SIGSEGV",
                                     "crash_in_interpreter ("),
    "interpreter's code": (INTERPRETER + "ctypes.pythonapi.PyLong_AsLong(8)", "interpreter", "SIGSEGV",
                           "PyLong_AsLong"),
    "libc under the interpreter": ("import ctypes; ctypes.string_at(0)", "interpreter", "SIGSEGV", "(_ctypes."),
}


def killed(outcomes):
    return [(o.crash_site, o.returncode) for o in outcomes]


@with_cores
@pytest.mark.parametrize("case", list(CASES))
def test_site_from_the_core(case, fixture_lib, tmp_path):
    child, site, sig, frame = CASES[case]
    outcomes = faults.sweep(child, range(4), fixture_lib, str(tmp_path))
    assert killed(outcomes) == [(site, -signal.Signals[sig])] * 4
    for o in outcomes:
        assert not o.rerun and any(frame in f for f in o.frames), o.frames
    assert faults.deaths(outcomes)[0].startswith(f"killed ({site}) at 0 by {sig}: ")
    assert os.listdir(tmp_path) == []  # no core is left behind


@pytest.mark.parametrize("case", ["module's code", "interpreter under the module"])
def test_site_from_a_rerun_without_a_core(case, fixture_lib, tmp_path):
    child, site, _, frame = CASES[case]
    o = faults.run_one(child, 0, faults.Code.of(fixture_lib), str(tmp_path), cores=False)
    assert (o.crash_site, o.rerun) == (site, True)
    assert any(frame in f for f in o.frames), o.frames


# Dies the first time only, as a crash that depends on the memory layout may.
ONCE = INTERPRETER + """
import os, sys
marker = os.path.join(os.environ['ONCE_DIR'], sys.argv[1])
if not os.path.exists(marker):
    open(marker, 'w').close()
    ctypes.pythonapi.PyLong_AsLong(8)
"""


@with_cores
def test_a_death_that_does_not_come_back_is_classified(fixture_lib, tmp_path, monkeypatch):
    monkeypatch.setenv("ONCE_DIR", str(tmp_path))
    (tmp_path / "children").mkdir()
    outcomes = faults.sweep(ONCE, range(3), fixture_lib, str(tmp_path / "children"))
    assert killed(outcomes) == [("interpreter", -signal.SIGSEGV)] * 3
    assert faults.unexplained_deaths(outcomes) == []


def test_a_death_whose_site_is_not_found_fails(fixture_lib, tmp_path, monkeypatch):
    monkeypatch.setenv("ONCE_DIR", str(tmp_path))
    o = faults.run_one(ONCE, 0, faults.Code.of(fixture_lib), str(tmp_path), cores=False, tries=2)
    assert (o.returncode, o.crash_site, o.frames) == (-signal.SIGSEGV, "unknown", ())
    assert [d[:3] for d in faults.unexplained_deaths([o])] == [(0, -signal.SIGSEGV, "unknown")]
    assert faults.deaths([o]) == ["killed (unknown) at 0 by SIGSEGV (site from a re-run): no stack"]
