"""Debian's packages that a run needs, installed when missing."""
import fcntl
import os
import pathlib
import subprocess

from .report import say

APT_LOCK = pathlib.Path("/var/cache/vq_base_data_cbase/apt.lock")


def apt_install(*packages):
    missing = [p for p in packages if "ok installed" not in subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if not missing:
        return
    say(f"installing Debian packages: {' '.join(missing)}")
    # Runs at once (two clones, both architectures' harnesses) take turns:
    # apt-get gives up at once on a list or dpkg lock that another one holds.
    APT_LOCK.parent.mkdir(parents=True, exist_ok=True)
    with open(APT_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                        "-o", "DPkg::Lock::Timeout=600", *missing], check=True,
                       stdout=subprocess.DEVNULL, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})


def available(package):
    return subprocess.run(["apt-cache", "show", package], capture_output=True).returncode == 0
