"""Runs in the 32-bit root at once (two clones, make -j) keep their mounts to
themselves: one ending leaves the other's folder in place, and neither leaves
a mount behind."""
import os
import platform
import subprocess
import time

import pytest

from conftest import ROOT

TOOL = ROOT / "tools" / "i386-root"
ROOTFS = os.environ.get("I386_ROOT", "/var/cache/vq_base_data_cbase/bookworm-i386")

pytestmark = pytest.mark.skipif(
    platform.machine() != "x86_64" or os.geteuid() != 0,
    reason="the 32-bit root is made and entered from x86_64, as root")


def mounts_under(path):
    targets = subprocess.run(["findmnt", "-rn", "-o", "TARGET"], capture_output=True, text=True).stdout
    return [t for t in targets.splitlines() if t.startswith(path + "/")]


@pytest.fixture(scope="module")
def i386_root():
    subprocess.run([str(TOOL), "ensure"], check=True, timeout=1800)
    return ROOTFS


def test_two_runs_at_once_keep_their_folders(i386_root, tmp_path):
    clones = [tmp_path / "long", tmp_path / "short"]
    for c in clones:
        c.mkdir()
        (c / "marker").write_text(c.name)
    # The long run reads its folder after the short one has ended, by its path
    # as a new process does (a process already inside keeps a detached folder).
    long = subprocess.Popen([str(TOOL), "run", "sh", "-c", f"sleep 8; uname -m; cat {clones[0]}/marker"],
                            cwd=clones[0], stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    time.sleep(3)
    short = subprocess.run([str(TOOL), "run", "cat", "marker"], cwd=clones[1],
                           capture_output=True, text=True, timeout=120)
    assert (short.returncode, short.stdout) == (0, "short"), short.stderr
    out = long.communicate(timeout=120)[0]
    assert (long.returncode, out.split()) == (0, ["i686", "long"]), out
    assert mounts_under(i386_root) == []


def test_a_run_is_invisible_outside(i386_root, tmp_path):
    # While a run goes on, its mounts are not in this machine's mount table.
    run = subprocess.Popen([str(TOOL), "run", "sleep", "5"], cwd=tmp_path)
    try:
        time.sleep(3)
        assert run.poll() is None
        assert mounts_under(i386_root) == []
    finally:
        run.wait(timeout=60)
    assert run.returncode == 0
