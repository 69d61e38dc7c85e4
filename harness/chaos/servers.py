"""The servers that a fault run (run.py, ../ha/run.py) strikes: Odoo's HTTP
servers, their workers, and PostgreSQL."""
import os
import pathlib
import select
import signal
import socket
import subprocess
import time
import urllib.parse

import psutil

from ..processes import Group
from ..rpc import answers


class Servers:
    """The Odoo servers that the harness started, and PostgreSQL, for the faults.

    A server leads a process group (its runuser, Odoo's master, the workers and
    the gevent process), and is stopped as a whole. Those that the harness
    started are the harness's children: it reaps them, so they are held here by a
    pidfd, and their group is signalled only while the pidfd says the leader
    lives. A server restarted here is a processes.Group of this process,
    signalled under the same rule, and its next restart stops that group."""

    def __init__(self, db, urls, logs, argv, pids):
        self.db, self.urls, self.logs, self.argv, self.pids = db, urls, logs, argv, pids
        self.ports = [urllib.parse.urlsplit(url).port for url in urls]
        self.leaders = [os.pidfd_open(pid) for pid in pids]  # the harness's, until restarted
        self.groups = [None] * len(pids)  # started here

    @classmethod
    def from_env(cls, db):
        """The servers that python3 -m harness serve names in the environment."""
        return cls(db, os.environ["ODOO_URLS"].split(","), os.environ["ODOO_LOGS"].split(","),
                   [pathlib.Path(p).read_bytes().rstrip(b"\0").split(b"\0")
                    for p in os.environ["ODOO_SERVER_ARGV"].split(",")],
                   [int(p) for p in os.environ["ODOO_SERVER_PIDS"].split(",")])

    def main_process(self, n):
        """The prefork master of server N: the Python process of its process group
        whose parent is not Python (its workers are the master's children)."""
        if self.pids[n] is None:
            return None  # being restarted
        try:
            group = os.getpgid(self.pids[n])
        except ProcessLookupError:
            return None
        for proc in psutil.process_iter(["pid", "name", "cmdline"]):
            try:
                if os.getpgid(proc.pid) != group or not proc.info["name"].startswith("python"):
                    continue
                if "gevent" not in proc.info["cmdline"] and not proc.parent().name().startswith("python"):
                    return proc
            except (psutil.Error, ProcessLookupError):
                continue
        return None

    def workers(self, n):
        """The HTTP workers of server N that live."""
        main = self.main_process(n)
        found = []
        try:
            for p in [] if main is None else main.children():
                try:
                    if "gevent" not in p.cmdline() and p.status() != psutil.STATUS_ZOMBIE:
                        found.append(p)
                except psutil.Error:
                    continue
        except psutil.Error:
            pass
        return sorted(found, key=lambda p: p.pid)

    def kill_worker(self, rng):
        """SIGKILL to one HTTP worker of a randomly chosen server: (server, pid, when)."""
        for _ in range(50):
            n = rng.randrange(len(self.urls))
            workers = self.workers(n)
            if workers:
                victim = rng.choice(workers)
                try:
                    when = time.time()
                    victim.send_signal(signal.SIGKILL)  # refused if its pid is someone else's now
                    return n, victim.pid, when
                except psutil.NoSuchProcess:
                    pass  # it ended between the listing and the kill: choose again
            time.sleep(0.1)
        return None

    def restart_database(self, mode):
        """MODE "fast": a clean shutdown; "immediate": a crash, after which
        PostgreSQL recovers from its WAL on the next start."""
        bindir, data = os.environ["ODOO_PG_BIN"], os.environ["ODOO_PGDATA"]
        subprocess.run(["runuser", "-u", os.environ["ODOO_USER"], "--", f"{bindir}/pg_ctl", "-D", data,
                        "-l", os.environ["ODOO_PG_LOG"], "-m", mode, "-w", "-t", "120", "restart"],
                       check=True, stdout=subprocess.DEVNULL, timeout=180, cwd=os.environ["ODOO_HOME"])

    def restart_server(self, n, down_s):
        """Stops server N as a service manager stops a service (TERM to all of
        it, KILL to what is left once its leader has gone or after 30 s), waits
        until its port is free, leaves it down for DOWN_S seconds and starts it
        again in a process group of its own. The pids of its group as the stop
        began, and when its port was free."""
        pgid, self.pids[n] = self.pids[n], None
        members = group_members(pgid)
        if self.groups[n] is not None:
            self.groups[n].stop(grace=30)
        else:
            stop_foreign_group(pgid, self.leaders[n], grace=30)
            os.close(self.leaders[n])
        self.wait_port_free(n)
        stopped = time.time()
        time.sleep(down_s)
        with open(self.logs[n], "ab") as log:
            self.groups[n] = Group(self.argv[n], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        self.pids[n] = self.groups[n].pid
        self.wait_serving(n)
        return members, stopped

    def wait_port_free(self, n, limit=30):
        for _ in range(limit * 10):
            with socket.socket() as s:
                s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # as Odoo binds it
                try:
                    s.bind(("127.0.0.1", self.ports[n]))
                    return
                except OSError:
                    time.sleep(0.1)
        raise RuntimeError(f"server {n + 1}: port {self.ports[n]} still taken {limit} s after the stop")

    def wait_serving(self, n, limit=180):
        for _ in range(limit):
            if answers(f"{self.urls[n]}/web/login?db={self.db}"):
                return
            status = self.groups[n].wait(1)
            if status is not None:
                raise RuntimeError(f"server {n + 1} exited with status {status} as it started again")
        raise RuntimeError(f"server {n + 1} does not serve again")


def group_members(pgid):
    """The pids of process group PGID."""
    found = []
    for pid in psutil.pids():
        try:
            if os.getpgid(pid) == pgid:
                found.append(pid)
        except OSError:
            continue
    return found


def stop_foreign_group(pgid, leader, grace):
    """Stops the group of a leader that another process reaps, held by the
    pidfd LEADER: TERM to the group and, if the leader is still there after
    GRACE seconds, KILL to it; the group id is its group's while it lives.
    Once it has gone, what is left of the group (processes started before
    that) is killed one at a time through pidfds of their own, so that a pid
    taken since by someone else is not signalled."""
    if not select.select([leader], [], [], 0)[0]:
        os.killpg(pgid, signal.SIGTERM)
    if not select.select([leader], [], [], grace)[0]:
        os.killpg(pgid, signal.SIGKILL)
        select.select([leader], [], [], grace)
    gone = time.time()
    for pid in group_members(pgid):
        try:
            fd = os.pidfd_open(pid)
        except OSError:
            continue
        try:
            if os.getpgid(pid) == pgid and psutil.Process(pid).create_time() < gone:
                signal.pidfd_send_signal(fd, signal.SIGKILL)
        except (OSError, psutil.Error):
            pass  # ended meanwhile; the pidfd then refers to the ended one
        finally:
            os.close(fd)
