"""Allocation-failure injection: fail the n-th allocation of one step, in a child process.

Each case runs in a process of its own with PYTHONHASHSEED fixed, so that the
n-th allocation is the same one on every run. Starting an interpreter and
doing the set-up for every n costs most of a sweep's time, so a worker
interpreter does the set-up once and forks a child for each n; between forks
it does nothing that leaves the heap, its free lists or the collector's counts
other than it found them, and every child starts from the same state. A child that dies is told by whose
code crashed: CPython 3.11 itself has a few spots that do not survive a failed
allocation (in its compiler, at finalisation, in string functions), which must
be told apart from a crash in the module. Some of those crashes depend on the
memory layout and do not come back when the child is run again, so the site is
read from the dead child's own core. Only where the kernel hands cores to a
program or to another folder is the child re-run under gdb, a bounded number of
times, with the layout varying; a death whose site is still not found stays
"unknown" and fails.
"""
import concurrent.futures
import contextlib
import dataclasses
import os
import pathlib
import resource
import shutil
import signal
import subprocess
import sys
import sysconfig
import tempfile
import textwrap

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent

# The child prints "ok" or "exc <type> <cause type or -> <message>", then runs
# `after` (which may read `failed` and `error`) and prints "after ok". What
# comes before EACH_N is the set-up: a worker runs it once, its children the rest.
EACH_N = "# each n\n"
CHILD = textwrap.dedent("""
    import sys, _testcapi
    sys.path[:0] = {paths!r}
    {setup}
    def step():
    {step}
    """) + EACH_N + textwrap.dedent("""
    n = int(sys.argv[1])
    failed, error = True, None
    try:
        _testcapi.set_nomemory(n, n + 1)
        step()
    except BaseException as e:
        _testcapi.remove_mem_hooks()
        error = e
        cause = type(e.__cause__).__name__ if e.__cause__ is not None else "-"
        print("exc", type(e).__name__, cause, str(e).replace("\\n", " ")[:200])
    else:
        _testcapi.remove_mem_hooks()
        failed = False
        print("ok")
    {after}
    print("after ok")
""")

# The worker: the set-up, then a child per n of its arguments, each in a folder
# of its own named n (where its core lands), its stdout and stderr in n.out and
# n.err beside it; it reports "n wait-status" for each on its stdout. Its loop
# touches only objects it frees again before the next fork, and no module that
# the interpreter has not loaded at start-up. A child then runs the rest of the
# source as the top of a script (the interpreter's finalisation included), with
# sys.argv[1] its n, and ends by an alarm if it hangs.
WORKER = textwrap.dedent("""
    import os as _os, sys as _sys, _signal
    _BODY = compile({body!r}, "<string>", "exec")
    _ns = [int(a) for a in _sys.argv[1:]]
    for _n in _ns:
        _pid = _os.fork()
        if not _pid:
            break
        _os.write(1, b"%d %d\\n" % (_n, _os.waitpid(_pid, 0)[1]))
    else:
        _os._exit(0)
    _os.mkdir(str(_n))
    for _fd, _name in ((1, "%d.out" % _n), (2, "%d.err" % _n)):
        _os.dup2(_os.open(_name, _os.O_WRONLY | _os.O_CREAT | _os.O_TRUNC), _fd)
    _os.chdir(str(_n))
    _sys.argv[1:] = [str(_n)]
    _signal.alarm({timeout})
    exec(_BODY)
""")
TIMEOUT = 120


@dataclasses.dataclass
class Outcome:
    n: int
    returncode: int
    stdout: str
    stderr: str
    crash_site: str = ""  # for a dead child: "interpreter", "module" or "unknown"
    frames: tuple = ()    # for a dead child: its crashing thread's top frames, "function (object)"
    rerun: bool = False   # the site is a re-run's, not the dead child's own

    @property
    def result(self):
        return self.stdout.splitlines()[0] if self.stdout else ""

    @property
    def exc_type(self):
        parts = self.result.split(" ")
        return parts[1] if parts[0] == "exc" else None


@dataclasses.dataclass(frozen=True)
class Code:
    """Whose code a frame lies in: the module's shared object, or the interpreter's
    (its executable, libpython, the folder of the extension modules it ships)."""
    module: str
    interpreter: tuple

    @classmethod
    def of(cls, module):
        ours = [os.path.realpath(sys.executable), os.path.realpath(sysconfig.get_config_var("DESTSHARED"))]
        if sysconfig.get_config_var("Py_ENABLE_SHARED"):
            ours.append(os.path.realpath(os.path.join(sysconfig.get_config_var("LIBDIR"),
                                                      sysconfig.get_config_var("INSTSONAME"))))
        return cls(os.path.realpath(module), tuple(ours))


def child_source(paths, setup, step, after):
    indent = lambda code: textwrap.indent(textwrap.dedent(code).strip() or "pass", "    ")
    src = CHILD.replace("{setup}", textwrap.dedent(setup).strip()).replace("{step}", indent(step))
    return src.replace("{after}", textwrap.dedent(after).strip()).replace("{paths!r}", repr(paths))


def worker_source(source):
    """The worker for a child's source; a source without set-up is all run per n.
    The part run per n keeps its line numbers."""
    setup, mark, body = source.rpartition(EACH_N)
    body = "\n" * (setup + mark).count("\n") + body
    return setup + WORKER.format(body=body, timeout=TIMEOUT)


def _env():
    return {**os.environ, "PYTHONHASHSEED": "0", "PYTHONFAULTHANDLER": ""}


# Walk the crashing thread's stack from the top; the first frame that lies in the
# interpreter's code or in the module's decides (libc, libffi and the like are
# passed over, their caller decides). An address in no object at all is no one's.
GDB_SCRIPT = textwrap.dedent("""
    import os, gdb
    MODULE, INTERPRETER, RUN = {module!r}, {interpreter!r}, {run!r}

    # (start, end, file) of every file mapped into the process, from the core or the live process.
    def mappings():
        found = []
        for line in gdb.execute("info proc mappings", to_string=True).splitlines():
            fields = line.split()
            paths = [i for i, f in enumerate(fields) if f.startswith("/")]
            if len(fields) > 2 and fields[0].startswith("0x") and paths:
                found.append((int(fields[0], 16), int(fields[1], 16), " ".join(fields[paths[0]:])))
        return found

    # Whose code pc lies in, and the file's name; an address in no file is no one's.
    def owner(pc):
        lib = next((f for start, end, f in MAPS if start <= pc < end), None)
        if lib is None:
            return None, "?"
        lib = os.path.realpath(lib)
        if lib == MODULE:
            return "module", os.path.basename(lib)
        if any(lib == p or lib.startswith(p + "/") for p in INTERPRETER):
            return "interpreter", os.path.basename(lib)
        return None, os.path.basename(lib)

    if RUN:
        gdb.execute("run", to_string=True)
    site, frames = "unknown", []
    frame = gdb.newest_frame() if gdb.selected_inferior().pid else None
    MAPS = mappings() if frame is not None else []
    newer, called = None, False
    while frame is not None and len(frames) < 40:
        # A caller's pc is its return address, past the end of a function that
        # ends in a call to abort(): the call itself lies one byte before. A
        # function shares its pc with what was inlined into it.
        if newer is not None and newer.type() != gdb.INLINE_FRAME:
            called = newer.type() != gdb.SIGTRAMP_FRAME
        whose, lib = owner(frame.pc() - 1 if called else frame.pc())
        if len(frames) < 8:
            frames.append("%s (%s)" % (frame.name() or "??", lib))
        if whose and site == "unknown":
            site = whose
        if site != "unknown" and len(frames) >= 8:
            break
        try:
            newer, frame = frame, frame.older()
        except gdb.error:
            break
    print("CRASH-SITE", site)
    for f in frames:
        print("CRASH-FRAME", f)
""")


def _gdb(code, cwd, run, args):
    """Site and top frames as gdb finds them: in a core, or in a run of the child
    (the worker's, followed into its child across the fork)."""
    script = os.path.join(cwd, "site.py")
    with open(script, "w") as f:
        f.write(GDB_SCRIPT.format(module=code.module, interpreter=code.interpreter, run=run))
    env = {k: v for k, v in _env().items() if k != "DEBUGINFOD_URLS"}
    p = subprocess.run(["gdb", "-batch", "-nx", "-iex", "set auto-load off", "-ex", "set pagination off",
                        "-ex", "set disable-randomization off", "-ex", "set follow-fork-mode child",
                        "-x", script, *args],
                       capture_output=True, text=True, env=env, cwd=cwd, timeout=600)
    lines = p.stdout.splitlines()
    site = next((l.split()[1] for l in lines if l.startswith("CRASH-SITE ")), "unknown")
    return site, tuple(l.split(" ", 1)[1] for l in lines if l.startswith("CRASH-FRAME "))


def cores_here():
    """Whether a child that dies of a signal leaves its core in its working folder."""
    try:
        pattern = pathlib.Path("/proc/sys/kernel/core_pattern").read_text().strip()
    except OSError:
        return False
    return bool(pattern) and not pattern.startswith("|") and "/" not in pattern


@contextlib.contextmanager
def core_dumps():
    """Children started inside may write cores: they inherit the raised limit."""
    soft, hard = resource.getrlimit(resource.RLIMIT_CORE)
    resource.setrlimit(resource.RLIMIT_CORE, (hard, hard))
    try:
        yield hard != 0 and cores_here()
    finally:
        resource.setrlimit(resource.RLIMIT_CORE, (soft, hard))


def _take(path):
    with open(path, encoding="utf-8", errors="replace") as f:
        text = f.read()
    os.remove(path)
    return text


def _place(o, argv, cwd, code, cores, tries):
    """Fill in a dead child's site: from its core, else from up to `tries` re-runs
    under gdb, the first that dies. A child that hung is not re-run."""
    o.crash_site = "unknown"
    here = os.path.join(cwd, str(o.n))
    if shutil.which("gdb") is None or -o.returncode == signal.SIGALRM:
        return
    core = next(iter(sorted(os.listdir(here))), None) if cores else None
    if core is not None:
        o.crash_site, o.frames = _gdb(code, cwd, False, [sys.executable, os.path.join(here, core)])
        if o.frames:  # else a core cut short by the limit: no stack in it
            return
    o.rerun = True
    for _ in range(tries):
        shutil.rmtree(here)  # the re-run's child makes it afresh
        site, frames = _gdb(code, cwd, True, ["--args", *argv])
        if frames:
            o.crash_site, o.frames = site, frames
            return


def _serve(source, ns, code, folder, cores, tries=20):
    """One worker over ns, in a folder of its own: each n's Outcome, a dead child's site filled in."""
    worker = worker_source(source)
    with tempfile.TemporaryDirectory(dir=folder) as cwd, open(os.path.join(cwd, "worker.err"), "w+") as err:
        with subprocess.Popen([sys.executable, "-c", worker, *map(str, ns)], stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=err, text=True, env=_env(), cwd=cwd) as p:
            for line in p.stdout:
                n, status = map(int, line.split())
                o = Outcome(n, os.waitstatus_to_exitcode(status), *(_take(os.path.join(cwd, f"{n}.{kind}"))
                                                                  for kind in ("out", "err")))
                if o.returncode < 0:
                    _place(o, [sys.executable, "-c", worker, str(n)], cwd, code, cores, tries)
                for leftover in (f"{n}.out", f"{n}.err"):  # a re-run's
                    with contextlib.suppress(FileNotFoundError):
                        os.remove(os.path.join(cwd, leftover))
                shutil.rmtree(os.path.join(cwd, str(n)), ignore_errors=True)
                yield o
        if p.returncode != 0:
            err.seek(0)
            raise RuntimeError(f"the sweep's worker ended with {p.returncode}: {err.read()[-2000:]}")


def run_one(source, n, code, folder, cores=True, tries=20):
    """The child at allocation point n, as a sweep runs it."""
    return list(_serve(source, [n], code, folder, cores, tries))[0]


def sweep(source, ns, module, folder):
    """Run every n, spread over one worker per core that this process may use."""
    code, ns = Code.of(module), list(ns)
    jobs = max(1, min(len(ns), len(os.sched_getaffinity(0))))
    with core_dumps() as cores, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        parts = pool.map(lambda i: list(_serve(source, ns[i::jobs], code, folder, cores)), range(jobs))
        found = {o.n: o for part in parts for o in part}
    return [found[n] for n in ns]


def sweep_call(source, module, folder, upto, quiet=150, chunk=100):
    """Sweep n = 1, 2, ... a chunk at a time, until the last `quiet` points all
    ran the step untouched ("ok": the call made fewer allocations than n), or
    until `upto`. Where the call ends differs by Python and architecture; a
    fixed bound for all of them sweeps hundreds of points past its end."""
    outcomes = []
    while len(outcomes) < upto:
        start = len(outcomes) + 1
        outcomes += sweep(source, range(start, min(start + chunk, upto + 1)), module, folder)
        tail = outcomes[-quiet:]
        if len(tail) == quiet and all(o.result == "ok" for o in tail):
            break
    return outcomes


def unexplained_deaths(outcomes):
    """Children that did not exit cleanly, except those the interpreter's own code killed."""
    return [(o.n, o.returncode, o.crash_site, o.frames, o.stderr[-400:]) for o in outcomes
            if o.returncode != 0 and o.crash_site != "interpreter"]


def broken_afterwards(outcomes):
    """Children whose check after the injected failure did not pass."""
    return [(o.n, o.stdout) for o in outcomes if o.returncode == 0 and "after ok" not in o.stdout]


def summary(outcomes):
    counts = {}
    for o in outcomes:
        key = (f"killed ({o.crash_site})" if o.returncode < 0 else
               o.exc_type or o.result or f"exit {o.returncode}")
        counts[key] = counts.get(key, 0) + 1
    return counts


def _signal_name(number):
    try:
        return signal.Signals(number).name
    except ValueError:
        return f"signal {number}"


def deaths(outcomes):
    """One line per dead child: where, by which signal, and its top frames."""
    return [f"killed ({o.crash_site}) at {o.n} by {_signal_name(-o.returncode)}"
            f"{' (site from a re-run)' if o.rerun else ''}: {' < '.join(o.frames[:4]) or 'no stack'}"
            for o in outcomes if o.returncode < 0]
