"""The Debian roots of tools/pythons.py, entered by tools/debian-root: each has
the Python and tools the table says, and runs in one at once (two clones,
make -j) keep their mounts to themselves: one ending leaves the other's folder
in place, and neither leaves a mount behind."""
import os
import platform
import subprocess
import time

import pytest

from tools import pythons
from conftest import ROOT

TOOL = ROOT / "tools" / "debian-root"

pytestmark = pytest.mark.skipif(
    platform.machine() != "x86_64" or os.geteuid() != 0 or "VQ_ROOT" in os.environ,
    reason="the roots are made and entered from x86_64, as root, outside any root")


def mounts_under(path):
    targets = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True, text=True).stdout
    return [t for t in targets.splitlines() if t.startswith(path + "/")]


@pytest.fixture(scope="module", params=list(pythons.ROOTS))
def root(request):
    """(name, where it lives), made unless a complete one is there."""
    name = request.param
    subprocess.run([str(TOOL), name, "ensure"], check=True, timeout=1800)
    path = subprocess.run([str(TOOL), name, "path"], check=True, capture_output=True, text=True).stdout.strip()
    return name, path


def in_root(name, *cmd, **kw):
    return subprocess.run([str(TOOL), name, "run", *cmd], capture_output=True, text=True, timeout=120, **kw)


def test_root_has_the_tables_python_and_tools(root):
    name, _ = root
    p = pythons.root_python(name)
    out = in_root(name, "sh", "-c", "command -v g++ make gdb objdump node git >/dev/null && "
                  "python3 -c 'import _testcapi, venv, sys, platform; "
                  "print(\"%d.%d\" % sys.version_info[:2], platform.machine())' && "
                  f"{p.exe} tools/pythons.py exe {p.version}", cwd=ROOT)
    assert out.returncode == 0, out.stderr
    # python3 is the table's Python, and pythons.py there finds its interpreter
    # as the one runnable there.
    assert out.stdout.split() == [p.version, p.arch, p.exe]


def test_two_runs_at_once_keep_their_folders(root, tmp_path):
    name, path = root
    clones = [tmp_path / "long", tmp_path / "short"]
    for c in clones:
        c.mkdir()
        (c / "marker").write_text(c.name)
    # The long run reads its folder after the short one has ended, by its path
    # as a new process does (a process already inside keeps a detached folder).
    long = subprocess.Popen([str(TOOL), name, "run", "sh", "-c", f"sleep 8; uname -m; cat {clones[0]}/marker"],
                            cwd=clones[0], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(3)
    short = in_root(name, "cat", "marker", cwd=clones[1])
    assert (short.returncode, short.stdout) == (0, "short"), short.stderr
    out = long.communicate(timeout=120)[0]
    # uname -m is the root's own: linux32 in a 32-bit root only.
    assert (long.returncode, out.split()) == (0, [pythons.root_python(name).arch, "long"]), out
    assert mounts_under(path) == []


def test_a_run_is_invisible_outside(root, tmp_path):
    name, path = root
    # While a run goes on, its mounts are not in this machine's mount table.
    run = subprocess.Popen([str(TOOL), name, "run", "sleep", "5"], cwd=tmp_path)
    try:
        time.sleep(3)
        assert run.poll() is None
        assert mounts_under(path) == []
    finally:
        run.wait(timeout=60)
    assert run.returncode == 0


def test_unknown_root_refused(tmp_path):
    out = subprocess.run([str(TOOL), "sid-arm64", "run", "true"], capture_output=True, text=True, cwd=tmp_path)
    assert out.returncode == 2
    assert "no root 'sid-arm64' (roots: " in out.stderr
