"""Allocation-failure injection: fail the n-th allocation of one step, in a child process.

Each case runs in its own interpreter with PYTHONHASHSEED fixed, so that the
n-th allocation is the same one on every run. A child that dies is told by whose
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

ROOT = pathlib.Path(__file__).resolve().parent.parent

# The child prints "ok" or "exc <type> <cause type or -> <message>", then runs
# `after` (which may read `failed` and `error`) and prints "after ok".
CHILD = textwrap.dedent("""
    import sys, _testcapi
    sys.path[:0] = {paths!r}
    {setup}
    def step():
    {step}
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
    """Site and top frames as gdb finds them: in a core, or in a run of the child."""
    script = os.path.join(cwd, "site.py")
    with open(script, "w") as f:
        f.write(GDB_SCRIPT.format(module=code.module, interpreter=code.interpreter, run=run))
    env = {k: v for k, v in _env().items() if k != "DEBUGINFOD_URLS"}
    p = subprocess.run(["gdb", "-batch", "-nx", "-iex", "set auto-load off", "-ex", "set pagination off",
                        "-ex", "set disable-randomization off", "-x", script, *args],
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


def run_one(source, n, code, folder, cores=True, tries=20):
    """One child at allocation point n. A dead one gets its site from its core; with
    no core, from up to `tries` re-runs under gdb, the first that dies."""
    with tempfile.TemporaryDirectory(dir=folder) as cwd:
        argv = [sys.executable, "-c", source, str(n)]
        p = subprocess.run(argv, capture_output=True, text=True, env=_env(), cwd=cwd, timeout=120)
        o = Outcome(n, p.returncode, p.stdout, p.stderr)
        if p.returncode >= 0:
            return o
        o.crash_site = "unknown"
        if shutil.which("gdb") is None:
            return o
        core = next(iter(sorted(os.listdir(cwd))), None) if cores else None
        if core is not None:
            o.crash_site, o.frames = _gdb(code, cwd, False, [argv[0], os.path.join(cwd, core)])
            os.remove(os.path.join(cwd, core))
            if o.frames:  # else a core cut short by the limit: no stack in it
                return o
        o.rerun = True
        for _ in range(tries):
            site, frames = _gdb(code, cwd, True, ["--args", *argv])
            if frames:
                o.crash_site, o.frames = site, frames
                return o
        return o


def sweep(source, ns, module, folder):
    """Run every n; dead children get their crash site filled in."""
    code = Code.of(module)
    jobs = max(2, os.cpu_count() or 2)
    with core_dumps() as cores, concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        return list(pool.map(lambda n: run_one(source, n, code, folder, cores), ns))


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
