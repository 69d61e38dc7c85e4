"""Where the time of one call goes: each part of the module's call timed on its
own (bench/glue_parts.cpp, built here with the system's g++ against the module's
source), and the binding layer against a bare C function and a Python one.

Run with `make bench-parts`. Figures are medians of interleaved rounds, in
microseconds per call.
"""
import os
import pathlib
import statistics
import subprocess
import sys
import sysconfig
import time

import pybind11

import bench

ROOT = pathlib.Path(__file__).resolve().parent.parent
ROUNDS, LOOPS = 21, 400
FUNCTIONS = ["patch_meta_model", "setup_demo_fields", "setup_demo_methods"]


def build(out_dir):
    out = pathlib.Path(out_dir) / f"glue_parts{sysconfig.get_config_var('EXT_SUFFIX')}"
    src = ROOT / "bench" / "glue_parts.cpp"
    if not out.exists() or out.stat().st_mtime < max(src.stat().st_mtime, (ROOT / "src" / "main.cpp").stat().st_mtime):
        out.parent.mkdir(parents=True, exist_ok=True)
        subprocess.run(["g++", "-O2", "-std=c++17", "-shared", "-fPIC", "-fvisibility=hidden", "-DVQ_VERSION=\"bench\"",
                        f"-I{sysconfig.get_paths()['include']}", f"-I{pybind11.get_include()}",
                        str(src), "-o", str(out)], check=True)
    sys.path.insert(0, str(out.parent))
    import glue_parts
    return glue_parts


def dispatch(glue_parts):
    """The binding layer: a call of a pybind11 function like the module's against METH_O and a def."""
    def py_noop(obj):
        return None
    sides = {"pybind11": glue_parts.noop, "METH_O": glue_parts.noop_c, "def": py_noop}
    arg = {}
    samples = {k: [] for k in sides}
    for _ in range(ROUNDS):
        for k, fn in sides.items():
            samples[k].append(bench.per_call(lambda: fn(arg), 20000))
    return {k: statistics.median(v) for k, v in samples.items()}


def main():
    glue_parts = build(os.environ.get("VQ_BENCH_OUT", ROOT / "build" / "bench"))
    load = os.getloadavg()
    print(f"Python {sys.version.split()[0]}, {ROUNDS} interleaved rounds of {LOOPS} loops, medians;"
          f" load average {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} on {os.cpu_count()} CPUs\n")
    args = bench.arguments()
    table = {name: glue_parts.parts(name, args[name], ROUNDS, LOOPS) for name in FUNCTIONS}
    parts = list(table[FUNCTIONS[0]])
    print(f"{'part of one call (us)':<32}" + "".join(f"{n:>20}" for n in FUNCTIONS))
    for part in parts:
        print(f"{part:<32}" + "".join(f"{table[n][part] / 1000:>20.3f}" for n in FUNCTIONS))
    d = dispatch(glue_parts)
    print(f"\ncall of a no-op taking one object: pybind11 {d['pybind11']:.0f} ns, METH_O {d['METH_O']:.0f} ns,"
          f" def {d['def']:.0f} ns (pybind11's dispatch: {d['pybind11'] - d['METH_O']:.0f} ns over METH_O)")
    for name in FUNCTIONS:
        t = table[name]
        saved = (t["keys, before"] - t["keys, now"] + t["textwrap.dedent lookup, before"]
                 - t["textwrap.dedent lookup, now"] + t["builtins, before"] - t["builtins, now"]
                 + t["file name, before"])
        glue = (t["keys, now"] + t["textwrap.dedent lookup, now"] + t["block text to str"]
                + t["str to source bytes"] + t["audit event"] + t["builtins, now"] - 2 * t["empty dict"]
                + d["pybind11"])
        kept = t["dedent"] + t["compile"]
        whole = t["run_block (the module's)"] - (t["namespace, fresh"] if name == "patch_meta_model" else t["argument"])
        print(f"{name}: run_block {whole / 1000:.2f} us, of it dedent and compile {kept / 1000:.2f} us"
              f" ({kept / whole:.0%}), the run {(t['run'] - t['argument']) / 1000:.2f} us;"
              f" the glue with the dispatch {glue:.0f} ns, {saved:.0f} ns less than before the names were kept")
    print(f"load average at the end {os.getloadavg()[0]:.2f}")


if __name__ == "__main__":
    main()
