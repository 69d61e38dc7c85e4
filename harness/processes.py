"""Commands in process groups of their own, stopped whatever ends the run.

A command started here leads a process group of its own, so that a terminal's
Ctrl-C reaches the harness alone and the harness stops each command with all
of its descendants (an Odoo server, its workers, a browser). Every command's
leader is reaped by a thread of its own as soon as it exits, and its group is
signalled only while that thread has not reaped it: an unreaped leader keeps
its pid and group id, so they can name nobody else's process.

`interruptible()` turns an INT or a TERM into `Interrupted` in the main thread,
where it unwinds the run through its clean-up; `stop_all()` stops what is left.
One that comes while the main thread starts a command waits until the command
is on the list that `stop_all()` reads, so that no command escapes it.
"""
import contextlib
import os
import signal
import subprocess
import threading
import time

GRACE = 10  # seconds between a TERM and the KILL to what is left of the group


class Interrupted(BaseException):
    """An INT or a TERM reached the harness."""

    def __init__(self, signum):
        super().__init__(signal.Signals(signum).name)
        self.signum = signum


# The signals that came while the main thread was starting a command (its
# handler runs there only, so only the main thread holds them back).
_held = None


def _raise_interrupted(signum, _frame):
    if _held is not None:
        _held.append(signum)
        return
    raise Interrupted(signum)


@contextlib.contextmanager
def _holding_interrupts():
    """Interrupted, if it comes, comes once the block is done. Blocking the
    signals instead would block them in the command too: exec keeps the mask."""
    global _held
    if threading.current_thread() is not threading.main_thread() or _held is not None:
        yield
        return
    _held = []
    try:
        yield
    finally:
        held, _held = _held, None
        if held:
            raise Interrupted(held[0])


def interruptible():
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, _raise_interrupted)


def uninterruptible():
    """For the clean-up: a second Ctrl-C does not cut it short."""
    for signum in (signal.SIGINT, signal.SIGTERM):
        signal.signal(signum, signal.SIG_IGN)


_running = []
_running_lock = threading.Lock()


class Group:
    """ARGV started as the leader of a new process group (Popen's other
    arguments as given)."""

    def __init__(self, argv, **popen):
        self._lock = threading.Lock()   # held while the group is signalled
        self.done = threading.Event()
        with _holding_interrupts():
            self.proc = subprocess.Popen(argv, process_group=0, **popen)
            self.pid = self.proc.pid
            with _running_lock:
                _running.append(self)
            threading.Thread(target=self._reap, daemon=True, name=f"reap-{self.pid}").start()

    def _reap(self):
        os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOWAIT)  # exited, not yet reaped
        with self._lock:
            self.proc.wait()
        with _running_lock:
            _running.remove(self)
        self.done.set()

    def _exited(self):
        return os.waitid(os.P_PID, self.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None

    def _signal_group(self, signum):
        try:
            os.killpg(self.pid, signum)
        except ProcessLookupError:
            pass

    def wait(self, timeout=None):
        """The exit status, or None once TIMEOUT seconds have passed."""
        if not self.done.wait(timeout):
            return None
        return self.proc.returncode

    def stop(self, grace=GRACE):
        """TERM to the group; after GRACE seconds, or as soon as the leader
        has exited, KILL to what is left of it. The exit status."""
        with self._lock:
            if self.proc.returncode is not None:
                return self.proc.returncode  # reaped: its ids may be someone else's now
            self._signal_group(signal.SIGTERM)
            deadline = time.monotonic() + grace
            while not self._exited() and time.monotonic() < deadline:
                time.sleep(0.05)
            # The leader, exited or not, is unreaped: the group id is still ours.
            self._signal_group(signal.SIGKILL)
        self.done.wait()
        return self.proc.returncode


def run(argv, limit=None, input=None, **popen):
    """ARGV as a group, INPUT (bytes) on its standard input, waited for;
    stopped after LIMIT seconds (None: no limit), when its exit status is 124,
    as timeout(1) gives."""
    if input is not None:
        popen["stdin"] = subprocess.PIPE
    group = Group(argv, **popen)
    try:
        if input is not None:
            try:
                with group.proc.stdin:
                    group.proc.stdin.write(input)
            except BrokenPipeError:
                pass  # it ended without reading it all: its status says why
        status = group.wait(limit)
    except BaseException:
        group.stop()
        raise
    if status is None:
        group.stop()
        return 124
    return status


def stop_all(grace=GRACE):
    """Stops every group still running, the newest first."""
    with _running_lock:
        running = list(reversed(_running))
    for group in running:
        group.stop(grace)


def kill_matching(uid, inside):
    """SIGKILL to every process of UID whose working folder is INSIDE or under
    it. Each is held by a pidfd while it is judged, so the signal goes to the
    process that was judged and not to one that took its pid. The pids killed."""
    killed = []
    inside = os.path.realpath(inside)
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            fd = os.pidfd_open(int(entry))
        except OSError:
            continue  # gone
        try:
            if os.stat(f"/proc/{entry}").st_uid != uid:
                continue
            cwd = os.readlink(f"/proc/{entry}/cwd")
            if cwd == inside or cwd.startswith(inside + "/"):
                signal.pidfd_send_signal(fd, signal.SIGKILL)
                killed.append(int(entry))
        except OSError:
            continue  # gone, or it ended between the checks and the signal
        finally:
            os.close(fd)
    return killed
