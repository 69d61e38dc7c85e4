"""The run's folders, and what crosses between root and the Odoo user.

Three folders in one of root's (TOP), where nobody else can rename or replace
them, as the owner of a folder in /tmp could. WORK belongs to the Odoo user
(PostgreSQL's data, Odoo's files). SAFE is root's alone: what root runs, reads
to decide or hands on (commands, logs, the DSN, the exported template).
SHARED is root's and readable by all: what Odoo reads (its configuration, the
addons, pip-installed folders), made in SAFE and moved over when complete.
Root writes nothing into WORK once it is the Odoo user's, and takes files from
it only through copy_own_file."""
import os
import pathlib
import shutil
import stat
import subprocess
import tempfile


def write_new(path, text, uid):
    """TEXT in a new file PATH (0600) given to UID; refused where anything, a
    link included, already has that name."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        os.fchown(fd, uid, -1)
        f.write(text)


def copy_own_file(src, dst, uid, dir_fd=None):
    """Copies SRC (in the folder DIR_FD), a file of UID's, to DST: a regular
    file only, never through a link (nor a hard link to somebody else's file).
    Whether it copied."""
    try:
        fd = os.open(src, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dir_fd)
    except OSError:
        return False
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode) or info.st_uid != uid or info.st_nlink != 1:
        os.close(fd)
        return False
    with os.fdopen(fd, "rb") as f:
        with open(dst, "wb") as out:
            shutil.copyfileobj(f, out)
    return True


class Folders:
    def __init__(self, uid):
        self.uid = uid
        self.top = self.safe = self.shared = self.work = None

    def make(self, first):
        """The three folders; FIRST (name: text) are the Odoo user's first
        files in WORK, written while WORK is still root's, so that no link of
        that user's can be there in their place. Then WORK is that user's."""
        self.top = pathlib.Path(tempfile.mkdtemp(prefix="vq-odoo.", dir="/tmp"))
        self.top.chmod(0o711)
        self.safe, self.shared, self.work = self.top / "root", self.top / "shared", self.top / "work"
        self.safe.mkdir(mode=0o700)
        self.shared.mkdir()
        self.shared.chmod(0o755)
        self.work.mkdir(mode=0o700)
        for name, text in first.items():
            write_new(self.work / name, text, self.uid)
        os.chown(self.work, self.uid, -1)

    def publish(self, prefix, fill):
        """A new folder of SHARED (its name beginning with PREFIX) that the Odoo
        user can read and not change. FILL(folder) fills it in SAFE, which no
        other user can enter, so that its modes are set before anyone else can
        reach it (and chmod meets no link planted in a folder being walked)."""
        folder = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=self.safe))
        fill(folder)
        # a=rX also drops set-id bits that a copy made by root would carry.
        subprocess.run(["chmod", "-R", "a=rX,u+w", folder], check=True)
        return folder.rename(self.shared / folder.name)

    def republish(self, folder, fill):
        """FOLDER of SHARED changed by FILL(folder) where publish() fills a new
        one, in SAFE, and back once its modes are set again."""
        back = self.safe / folder.name
        folder.rename(back)
        fill(back)
        subprocess.run(["chmod", "-R", "a=rX,u+w", back], check=True)
        return back.rename(folder)

    def stage(self, folder):
        """A copy of the addons FOLDER that the Odoo user can read wherever the
        clone lies."""
        return self.publish("addons.", lambda copy: shutil.copytree(folder, copy, dirs_exist_ok=True, symlinks=True))

    def take(self, name, dst, dir_fd=None):
        """A file that the Odoo user made in WORK (or in the folder DIR_FD),
        copied to DST if it is a plain file of that user's."""
        return copy_own_file(name if dir_fd is not None else self.work / name, dst, self.uid, dir_fd=dir_fd)

    def keep_logs(self, logs):
        """The logs of SAFE, into the folder LOGS (emptied first)."""
        shutil.rmtree(logs, ignore_errors=True)
        logs.mkdir(parents=True)
        for log in self.safe.glob("*.log"):
            shutil.copy(log, logs)

    def remove(self):
        if self.top is not None:
            # shutil.rmtree works through descriptors and follows no link.
            shutil.rmtree(self.top, ignore_errors=True)
