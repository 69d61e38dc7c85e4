"""Two builds at once on one machine (two clones, make -j, a developer beside CI)
must both finish: each build folder has zig caches of its own."""
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import time

import pytest

from conftest import BUILD_DIR, ROOT

# The caches are the Makefile's, the same on both architectures; the run in the
# 32-bit root would only repeat it.
pytestmark = pytest.mark.skipif(platform.machine() != "x86_64", reason="shown on x86_64")


def test_two_builds_at_once_both_finish(tmp_path):
    venv = pathlib.Path(sys.prefix)
    env = {k: v for k, v in os.environ.items()
           if not k.startswith(("MAKE", "MFLAGS", "ZIG_")) and k != "XDG_CACHE_HOME"}
    # Where zig would keep a cache that every build of this user shares.
    env["HOME"] = str(tmp_path / "home")
    builds = [tmp_path / name for name in ("a", "b")]
    # Each starts from a copy of this build's cache (the one make names, which
    # test-pythons shares among its builds), which holds zig's libc++ already:
    # compiled afresh, it would cost minutes per build.
    cache = pathlib.Path(os.environ.get("ZIG_GLOBAL_CACHE_DIR", BUILD_DIR / "zig-cache"))
    for b in builds:
        if cache.is_dir():
            shutil.copytree(cache, b / "zig-cache", symlinks=True)
    start = time.time()
    procs = [
        subprocess.Popen(["make", "-C", str(ROOT), "build", f"VENV={venv}", f"BUILD={b}"],
                         stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env=env)
        for b in builds
    ]
    outs = []
    try:
        for p in procs:
            outs.append(p.communicate(timeout=1200)[0])
    finally:
        for p in procs:
            p.kill()
    for b, p, out in zip(builds, procs, outs):
        assert p.returncode == 0, out[-3000:]
        assert list(b.glob("vq_base_data_cbase*.so")), out[-3000:]
        # zig compiled into this build's cache.
        assert any(f.stat().st_mtime >= start for f in (b / "zig-cache").rglob("*") if f.is_file()), out[-3000:]
    # Neither build used the cache that every build of this user would share.
    assert not (tmp_path / "home" / ".cache" / "zig").exists()
