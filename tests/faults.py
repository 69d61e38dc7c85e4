"""Allocation-failure injection: fail the n-th allocation of one step, in a child process.

Each case runs in its own interpreter with PYTHONHASHSEED fixed, so that the
n-th allocation is the same one on every run. A child that dies is re-run under
gdb to find out whose code crashed: CPython 3.11 itself has a few spots that do
not survive a failed allocation (in its compiler, at finalisation), which must
be told apart from a crash in the module.
"""
import concurrent.futures
import dataclasses
import os
import pathlib
import shutil
import subprocess
import sys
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

    @property
    def result(self):
        return self.stdout.splitlines()[0] if self.stdout else ""

    @property
    def exc_type(self):
        parts = self.result.split(" ")
        return parts[1] if parts[0] == "exc" else None


def child_source(paths, setup, step, after):
    indent = lambda code: textwrap.indent(textwrap.dedent(code).strip() or "pass", "    ")
    src = CHILD.replace("{setup}", textwrap.dedent(setup).strip()).replace("{step}", indent(step))
    return src.replace("{after}", textwrap.dedent(after).strip()).replace("{paths!r}", repr(paths))


def _env():
    return {**os.environ, "PYTHONHASHSEED": "0", "PYTHONFAULTHANDLER": ""}


def run_one(source, n):
    p = subprocess.run([sys.executable, "-c", source, str(n)], capture_output=True, text=True,
                       env=_env(), timeout=120)
    return Outcome(n, p.returncode, p.stdout, p.stderr)


# Walk the crashing thread's stack from the top; the first frame that lies in the
# interpreter's code or in the module's decides (libc and the like are passed over).
GDB_SCRIPT = textwrap.dedent("""
    import gdb
    gdb.execute("run", to_string=True)
    site = "unknown"
    frame = gdb.newest_frame() if gdb.selected_inferior().pid else None
    while frame is not None:
        lib = gdb.solib_name(frame.pc()) or "<executable>"
        if "vq_base_data_cbase" in lib:
            site = "module"
            break
        if "libpython" in lib or lib == "<executable>":
            site = "interpreter"
            break
        frame = frame.older()
    print("CRASH-SITE", site)
""")


def crash_site(source, n, tmp_dir, tries=10):
    """Where a dead child died, from re-runs under gdb. A crash that depends on the
    memory layout may not come back with gdb's fixed layout: later tries let the
    layout vary. Still "unknown" if no re-run dies."""
    if shutil.which("gdb") is None:
        return "unknown"
    script = os.path.join(tmp_dir, "site.py")
    with open(script, "w") as f:
        f.write(GDB_SCRIPT)
    for attempt in range(tries):
        randomize = ["-ex", "set disable-randomization off"] if attempt else []
        p = subprocess.run(["gdb", "-batch", "-nx", "-ex", "set pagination off", *randomize, "-x", script,
                            "--args", sys.executable, "-c", source, str(n)],
                           capture_output=True, text=True, env=_env(), timeout=600)
        for line in p.stdout.splitlines():
            if line.startswith("CRASH-SITE ") and line.split()[1] != "unknown":
                return line.split()[1]
    return "unknown"


def sweep(source, ns, tmp_dir):
    """Run every n; dead children get their crash site filled in."""
    jobs = max(2, os.cpu_count() or 2)
    with concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        outcomes = list(pool.map(lambda n: run_one(source, n), ns))
    for o in outcomes:
        if o.returncode < 0:
            o.crash_site = crash_site(source, o.n, tmp_dir)
    return outcomes


def unexplained_deaths(outcomes):
    """Children that did not exit cleanly, except those the interpreter's own code killed."""
    return [(o.n, o.returncode, o.crash_site, o.stderr[-400:]) for o in outcomes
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
