"""The compiled addon against its plain-Python twin, in one Odoo server run.

Run by `make bench-odoo` through tools/odoo-host serve, with two fresh
databases: COMPILED (vq_base_data) and PLAIN (bench/addons/vq_base_data_py),
both with the list-taking reference model (bench/addons/vq_bench_batch).
Each round: registry load of each (a fresh process each); one create and a
batch of 500 on both, in turns within one process; then creates/s under the
load of tools/odoo_load.py through the server's workers, on each. The order of
the two sides alternates from round to round.
Ratios are compiled over plain for times and plain over compiled for rates,
so above 1 always means the compiled side is slower.
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tools"))
import odoo_load  # noqa: E402

ROUNDS = int(os.environ.get("BENCH_ROUNDS", 7))
LOAD_CLIENTS, LOAD_RECORDS = 8, 800
TIMES = ["registry load", "one create", "batch create of 500"]


def in_process(*args):
    # The script goes in on stdin: the clone may be in a folder the Odoo user cannot enter.
    cmd = odoo_load.as_odoo_user("-", os.environ["ODOO_SRC"], os.environ["ODOO_CONF"], *args)
    script = (ROOT / "bench" / "odoo_inprocess.py").read_text()
    out = subprocess.run(cmd, input=script, capture_output=True, text=True, timeout=600)
    line = [l for l in out.stdout.splitlines() if l.startswith("RESULT=")]
    if out.returncode != 0 or not line:
        sys.exit(f"bench_odoo: in-process round {args} failed:\n{out.stdout[-2000:]}\n{out.stderr[-3000:]}")
    return json.loads(line[0][len("RESULT="):])


def fmt(seconds):
    return f"{seconds * 1e3:10.2f}ms" if seconds < 10 else f"{seconds:10.2f}s"


def load_line():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def main():
    compiled, plain = sys.argv[1:3]
    start_load = load_line()
    users = {db: odoo_load.make_users(db, LOAD_CLIENTS) for db in (compiled, plain)}
    samples = {db: {k: [] for k in [*TIMES, "reference batch", "creates/s"]} for db in (compiled, plain)}
    for r in range(ROUNDS):
        order = (compiled, plain) if r % 2 == 0 else (plain, compiled)
        for result in [in_process("registry", db) for db in order] + [in_process("creates", *order)]:
            for db, values in result.items():
                for k, v in values.items():
                    samples[db][k].append(v)
        for db in order:
            summary, problems = odoo_load.run(db, LOAD_CLIENTS, LOAD_RECORDS, 600, users=users[db])
            if problems:
                sys.exit(f"bench_odoo: load on {db} had problems: {problems[:5]}")
            samples[db]["creates/s"].append(summary["rate"])
        print(f"round {r + 1}/{ROUNDS} done", file=sys.stderr)

    med = {db: {k: statistics.median(v) for k, v in s.items()} for db, s in samples.items()}
    ratios = []
    print(f"\nOdoo {os.environ['ODOO_SERIES']}, {os.environ['ODOO_WORKERS']} workers, "
          f"medians of {ROUNDS} interleaved rounds; {start_load} at the start, {load_line()} at the end")
    print(f"{'what':34}{'compiled':>12}{'plain Python':>14}{'ratio':>8}")
    for k in TIMES:
        c, p = med[compiled][k], med[plain][k]
        ratios.append(c / p)
        print(f"{k:34}{fmt(c):>12}{fmt(p):>14}{c / p:8.3f}")
    c, p = med[compiled]["creates/s"], med[plain]["creates/s"]
    ratios.append(p / c)
    print(f"{'creates/s, 8 clients (rate)':34}{c:12.1f}{p:14.1f}{p / c:8.3f}")
    ref = statistics.median(samples[compiled]["reference batch"] + samples[plain]["reference batch"])
    print(f"\nreference: batch create of 500 through api.model_create_multi: {fmt(ref).strip()} "
          f"({med[compiled]['batch create of 500'] / ref:.1f}x faster than the compiled addon's batch)")
    print(f"worst ratio: {max(ratios):.3f}")


if __name__ == "__main__":
    main()
