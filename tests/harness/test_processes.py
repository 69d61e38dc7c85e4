"""The harness's commands in process groups: stopped whole, after a time limit
or on an INT or a TERM, and never by a pid that is no longer theirs."""
import os
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import ROOT

from harness import processes

# A leader that starts a child ignoring TERM, writes the child's pid, and waits.
LEADER = textwrap.dedent("""
    import signal, subprocess, sys, time
    if sys.argv[2] == "ignore":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    child = subprocess.Popen(["sh", "-c", "trap '' TERM; while :; do sleep 1; done"])
    with open(sys.argv[1], "w") as f:
        f.write(str(child.pid))
    while True:
        time.sleep(1)
""")


def gone(pid, within=5):
    deadline = time.monotonic() + within
    while time.monotonic() < deadline:
        try:
            with open(f"/proc/{pid}/stat") as f:
                if f.read().rsplit(")", 1)[1].split()[0] == "Z":
                    return True  # dead, waiting for its new parent to reap it
        except FileNotFoundError:
            return True
        time.sleep(0.05)
    return False


def child_pid(path):
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        if path.exists() and path.read_text():
            return int(path.read_text())
        time.sleep(0.05)
    raise AssertionError("the leader did not start its child")


@pytest.mark.parametrize("leader_term", ["exit", "ignore"])
def test_stop_ends_the_whole_group(tmp_path, leader_term):
    pid_file = tmp_path / "child"
    group = processes.Group([sys.executable, "-c", LEADER, str(pid_file), leader_term])
    child = child_pid(pid_file)
    start = time.monotonic()
    status = group.stop(grace=1)
    assert time.monotonic() - start < 5
    # A leader that obeys the TERM ends by it; one that ignores it is killed.
    assert status == (-signal.SIGTERM if leader_term == "exit" else -signal.SIGKILL)
    assert gone(child), "the child that ignored the TERM outlived its group"


def test_time_limit_gives_124_and_stops_the_group(tmp_path):
    pid_file = tmp_path / "child"
    start = time.monotonic()
    # Long enough for the leader to start its child on a busy machine (CI's
    # two cores with the suites beside them took over a second).
    status = processes.run([sys.executable, "-c", LEADER, str(pid_file), "exit"], limit=4)
    assert status == 124
    assert time.monotonic() - start < 9
    assert gone(child_pid(pid_file))


def test_input_exit_status_and_output_pass_through(tmp_path):
    out = tmp_path / "out"
    with open(out, "wb") as f:
        assert processes.run(["sh", "-c", "cat; exit 3"], limit=10, input=b"hello\n", stdout=f) == 3
    assert out.read_text() == "hello\n"


def test_a_reaped_leader_is_never_signalled(monkeypatch):
    """Once its leader has exited and been reaped, a group's pid may be given
    to another process: stopping it then must send nothing."""
    group = processes.Group(["true"])
    assert group.done.wait(10)
    with pytest.raises(ChildProcessError):
        os.waitpid(group.pid, os.WNOHANG)  # reaped at once: no zombie left behind
    sent = []
    monkeypatch.setattr(os, "killpg", lambda pid, sig: sent.append((pid, sig)))
    assert group.stop(grace=1) == 0
    processes.stop_all(grace=1)
    assert sent == []


# A harness in miniature: commands started, waited for, stopped on the way out.
HARNESS = textwrap.dedent("""
    import sys
    from harness.processes import Group, Interrupted, interruptible, run, stop_all, uninterruptible
    interruptible()
    code = 0
    try:
        Group(["sh", "-c", "sleep 300 & echo $! > " + sys.argv[1] + "; wait"])
        with open(sys.argv[2], "w") as f:
            f.write("running")
        run(["sleep", "300"])
    except Interrupted as interrupt:
        code = 128 + interrupt.signum
    finally:
        uninterruptible()
        stop_all(grace=2)
        with open(sys.argv[2], "w") as f:
            f.write("cleaned")
    sys.exit(code)
""")


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM])
def test_int_or_term_stops_the_run_and_its_commands(tmp_path, signum):
    pid_file, state = tmp_path / "sleep", tmp_path / "state"
    # Led by a group of its own, as make's is: a terminal's Ctrl-C goes to it.
    harness = subprocess.Popen([sys.executable, "-c", HARNESS, str(pid_file), str(state)], cwd=ROOT,
                               process_group=0)
    try:
        sleeper = child_pid(pid_file)
        deadline = time.monotonic() + 10
        while not (state.exists() and state.read_text() == "running") and time.monotonic() < deadline:
            time.sleep(0.05)
        start = time.monotonic()
        os.killpg(harness.pid, signum)
        assert harness.wait(timeout=10) == 128 + signum
        assert time.monotonic() - start < 5
        assert state.read_text() == "cleaned"
        assert gone(sleeper), "a command of the run outlived it"
    finally:
        harness.kill()
        harness.wait()


@pytest.fixture
def interruptible():
    """The harness's INT and TERM handlers, for the length of a test."""
    before = {signum: signal.getsignal(signum) for signum in (signal.SIGINT, signal.SIGTERM)}
    processes.interruptible()
    yield
    for signum, handler in before.items():
        signal.signal(signum, handler)


@pytest.mark.parametrize("signum", [signal.SIGINT, signal.SIGTERM], ids=["INT", "TERM"])
def test_a_signal_just_after_the_start_leaves_nothing_running(monkeypatch, interruptible, signum):
    """The signal comes as Popen returns, before the group is on the list that
    stop_all reads: it must still be stopped, and the run still interrupted."""
    started, popen = [], subprocess.Popen

    def popen_then_signal(*args, **kwargs):
        started.append(popen(*args, **kwargs))
        signal.raise_signal(signum)
        return started[-1]

    monkeypatch.setattr(subprocess, "Popen", popen_then_signal)
    try:
        with pytest.raises(processes.Interrupted) as raised:
            processes.Group(["sleep", "300"])
        assert raised.value.signum == signum
        processes.stop_all(grace=1)
        assert gone(started[0].pid), "a command started as the signal came outlived stop_all"
        monkeypatch.setattr(subprocess, "Popen", popen)
        # Nothing of that signal is left over for the next command.
        assert processes.run(["true"], limit=10) == 0
    finally:
        for proc in started:
            proc.kill()
            proc.wait()


def test_kill_matching_takes_only_processes_in_the_folder(tmp_path):
    folders = {name: tmp_path / name for name in ("work", "work/sub", "work2", "other")}
    for folder in folders.values():
        folder.mkdir(parents=True, exist_ok=True)
    procs = {name: subprocess.Popen(["sleep", "300"], cwd=folder) for name, folder in folders.items()}
    try:
        killed = processes.kill_matching(os.getuid(), folders["work"])
        assert sorted(killed) == sorted([procs["work"].pid, procs["work/sub"].pid])
        assert procs["work"].wait(5) == -signal.SIGKILL
        assert procs["work/sub"].wait(5) == -signal.SIGKILL
        # A folder whose name merely begins like it, and another, are left alone.
        assert procs["work2"].poll() is None and procs["other"].poll() is None
        assert processes.kill_matching(os.getuid() + 1, folders["other"]) == []
        assert procs["other"].poll() is None
    finally:
        for proc in procs.values():
            proc.kill()
            proc.wait()


def spawn_with_pid(pid, tries=200):
    """A new process group led by a `sleep` with the pid PID (freed), through
    ns_last_pid; None when other forks on the machine keep taking it."""
    for _ in range(tries):
        with open("/proc/sys/kernel/ns_last_pid", "w") as f:
            f.write(str(pid - 1))
        proc = subprocess.Popen(["sleep", "300"], process_group=0)
        if proc.pid == pid:
            return proc
        proc.kill()
        proc.wait()
    return None


@pytest.mark.skipif(os.geteuid() != 0, reason="needs root, to choose a pid (ns_last_pid)")
def test_a_pid_given_to_another_process_is_left_alone():
    """The real thing: a group whose leader has exited, its pid handed to a
    new process group, then stopped."""
    group = processes.Group(["true"])
    assert group.wait(10) == 0
    other = spawn_with_pid(group.pid)
    if other is None:
        pytest.skip("the pid was taken by other processes each time")
    try:
        group.stop(grace=1)
        processes.stop_all(grace=1)
        time.sleep(0.2)
        assert other.poll() is None, "the process that got the old pid was signalled"
    finally:
        other.kill()
        other.wait()
