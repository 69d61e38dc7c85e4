"""Folders made once for all runs (the Odoo venvs, the interpreters they are
made from): under a lock, and whole or not at all."""
import contextlib
import fcntl
import os
import pathlib
import shutil
import tempfile


@contextlib.contextmanager
def locked(path):
    """PATH.lock held: one caller at a time, the next waits."""
    fd = os.open(f"{path}.lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def is_ready(folder, stamp):
    ready = pathlib.Path(folder) / ".ready"
    return ready.is_file() and ready.read_text().strip() == stamp


def made_once(target, stamp, make):
    """The folder TARGET, made by MAKE(folder, target) unless TARGET/.ready
    holds STAMP. One maker at a time (a lock beside it): a second caller waits,
    then finds the first's. MAKE fills a folder beside TARGET, which takes
    TARGET's place only when complete, so that a making cut short leaves
    nothing that looks ready, and nobody meets a folder being made."""
    target = pathlib.Path(target)
    target.parent.mkdir(parents=True, exist_ok=True)
    with locked(target):
        if is_ready(target, stamp):
            return False
        prefix = f".{target.name}.partial-"
        for left in target.parent.glob(prefix + "*"):
            shutil.rmtree(left, ignore_errors=True)  # what a maker that was killed left
        partial = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=target.parent))
        try:
            partial.chmod(0o755)
            make(partial, target)
            (partial / ".ready").write_text(stamp + "\n")
            if target.exists() or target.is_symlink():
                old = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=target.parent))
                target.rename(old / "old")
            partial.rename(target)
        finally:
            for left in target.parent.glob(prefix + "*"):
                shutil.rmtree(left, ignore_errors=True)
    return True
