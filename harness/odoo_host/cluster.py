"""The throwaway PostgreSQL cluster: in WORK/pg, as the Odoo user, on a free
port of 127.0.0.1, superuser "odoo" with a random password."""
import pathlib
import secrets
import socket
import subprocess

from ..processes import run

from .debian import apt_install
from .report import Failed, say, tail


def pg_bindir():
    def newest():
        found = sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin"), key=lambda p: int(p.parent.name))
        return found[-1] if found else None
    if newest() is None:
        apt_install("postgresql")
    return newest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def password():
    return secrets.token_hex(18)


class Cluster:
    def __init__(self, folders, user, limit):
        self.folders, self.user, self.limit = folders, user, limit
        self.pg_bin = self.port = self.password = None

    @property
    def data(self):
        return self.folders.work / "pg"

    @property
    def log(self):
        return self.folders.work / "pg.log"

    def start(self):
        """Makes the run's folders, the password file the Odoo user's first."""
        self.pg_bin = pg_bindir()
        self.password = password()
        self.folders.make({"pwfile": self.password + "\n"})
        work, safe = self.folders.work, self.folders.safe
        with open(safe / "initdb.log", "wb") as log:
            if run(self.user.argv(f"{self.pg_bin}/initdb", "-D", str(self.data), "-U", "odoo",
                                  f"--pwfile={work}/pwfile", "--auth=scram-sha-256", "-E", "UTF8",
                                  "--locale=C.UTF-8"),
                   self.limit, cwd=work, stdout=log, stderr=subprocess.STDOUT):
                tail(safe / "initdb.log", 40)
                raise Failed("initdb failed")
        self.port = free_port()
        # Loopback only, socket in the work folder; mmap shared memory works
        # where /dev/shm is not mounted (the 32-bit root).
        options = (f"-c listen_addresses=127.0.0.1 -p {self.port} -k {work}"
                   " -c dynamic_shared_memory_type=mmap -c fsync=off")
        if run(self.pg_ctl("-l", str(self.log), "-w", "-o", options, "start"), self.limit,
               cwd=work, stdout=subprocess.DEVNULL):
            self.copy_log(safe)
            tail(safe / "pg.log", 40)
            raise Failed("PostgreSQL did not start")
        version = subprocess.run([f"{self.pg_bin}/postgres", "--version"], capture_output=True, text=True).stdout
        say(f"PostgreSQL {version.split()[2]} on 127.0.0.1:{self.port}")

    def pg_ctl(self, *args):
        # Run in WORK: PostgreSQL's tools complain of a folder they cannot enter.
        return self.user.argv(f"{self.pg_bin}/pg_ctl", "-D", str(self.data), *args)

    def copy_log(self, folder):
        """PostgreSQL's own log is the Odoo user's."""
        return self.folders.take("pg.log", folder / "pg.log")

    def running(self):
        return self.folders.work is not None and (self.data / "postmaster.pid").exists()

    def stop(self):
        run(self.pg_ctl("-m", "fast", "-w", "stop"), 120, cwd=self.folders.work, stdout=subprocess.DEVNULL)

    def dsn(self):
        """Without a dbname."""
        return f"host=127.0.0.1 port={self.port} user=odoo password={self.password}\n"
