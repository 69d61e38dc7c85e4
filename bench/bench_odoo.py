"""Two tables from one Odoo server run.

    bench_odoo.py COMPILED PLAIN APP BARE

The module alone: COMPILED (vq_base_data) against PLAIN (vq_base_data_py, the
same addon with the module's calls written out in Python: bench/twin.py), both
with the list-taking reference model (bench/addons/vq_bench_batch). Each
round: registry load of each (a fresh process each); one create and a batch
of 500 on both, in turns within one process; then creates/s under the load of
harness/load.py through the server's workers, on each.

The app against a bare model: APP (vq_base_data) against BARE
(bench/addons/vq_bench_bare), in one process a round, at an empty table and
at 100,000 rows, with the parts of the app's create timed on their own
(bench/odoo_inprocess.py).

The order of the sides alternates from round to round. Ratios are over the
plain or bare side for times and the other way for rates, so above 1 always
means the compiled module or the app is slower.
"""
import json
import os
import pathlib
import statistics
import subprocess
import sys

# The harness comes from the repository that the harness's serve puts on PYTHONPATH.
from harness import load

ROOT = pathlib.Path(__file__).resolve().parent.parent

ROUNDS = int(os.environ.get("BENCH_ROUNDS", 7))
# Each side's load run of a round is two halves, in the order A B B A.
LOAD_CLIENTS, LOAD_RECORDS = 8, 1200
REGISTRY_LOADS = 3
TIMES = ["registry load", "one create", "batch create of 500"]


def in_process(*args):
    # The script goes in on stdin: the clone may be in a folder the Odoo user cannot enter.
    cmd = load.as_odoo_user("-", os.environ["ODOO_SRC"], os.environ["ODOO_CONF"], *args)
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


def commit():
    out = subprocess.run(["git", "-C", str(ROOT), "describe", "--always", "--dirty", "--abbrev=12"],
                         capture_output=True, text=True)
    return out.stdout.strip() or "unknown"


def run_table_1(compiled, plain, samples, users, r):
    order = (compiled, plain) if r % 2 == 0 else (plain, compiled)
    abba = [*order, *order[::-1]]
    registry = [in_process("registry", db) for db in (abba * REGISTRY_LOADS)[:2 * REGISTRY_LOADS]]
    loads = {db: [] for db in order}
    for result in registry:
        for db, values in result.items():
            loads[db].append(values["registry load"])
    for db, times in loads.items():
        samples[db]["registry load"].append(statistics.median(times))
    for db, values in in_process("creates", *order).items():
        for k, v in values.items():
            samples[db][k].append(v)
    made = {db: [0, 0.0] for db in order}
    for db in abba:
        summary, problems = load.run(db, LOAD_CLIENTS, LOAD_RECORDS, 600, users=users[db])
        if problems:
            sys.exit(f"bench_odoo: load on {db} had problems: {problems[:5]}")
        made[db][0] += summary["records"]
        made[db][1] += summary["records"] / summary["rate"]
    for db, (records, seconds) in made.items():
        samples[db]["creates/s"].append(records / seconds)


def print_table_1(compiled, plain, samples):
    med = {db: {k: statistics.median(v) for k, v in s.items()} for db, s in samples.items()}
    ratios = []
    print("\nThe compiled module against the same statements in Python (the app the same on both sides)")
    print(f"{'what':34}{'compiled':>12}{'plain Python':>14}{'ratio':>8}")
    for k in TIMES:
        c, p = med[compiled][k], med[plain][k]
        ratios.append(c / p)
        print(f"{k:34}{fmt(c):>12}{fmt(p):>14}{c / p:8.3f}")
    c, p = med[compiled]["creates/s"], med[plain]["creates/s"]
    ratios.append(p / c)
    print(f"{f'creates/s, {LOAD_CLIENTS} clients (rate)':34}{c:12.1f}{p:14.1f}{p / c:8.3f}")
    ref = statistics.median(samples[compiled]["reference batch"] + samples[plain]["reference batch"])
    print(f"reference: batch create of 500 through api.model_create_multi: {fmt(ref).strip()} "
          f"({med[compiled]['batch create of 500'] / ref:.1f}x faster than the compiled addon's batch)")
    print(f"worst ratio: {max(ratios):.3f} (goal: 1.03)")


def add_table_2(result, creates, parts):
    for rows, cases in result["creates"].items():
        for case, sides in cases.items():
            for side, v in sides.items():
                creates.setdefault((int(rows), case), {}).setdefault(side, []).append(v)
    for rows, timed in result["parts"].items():
        for part, v in timed.items():
            parts.setdefault(part, {}).setdefault(int(rows), []).append(v)


def print_table_2(creates, parts):
    ratios = []
    print("\nThe app's create against a bare model (same fields, sequence and constraint; its own database)")
    print(f"{'what':42}{'rows':>8}{'app':>12}{'bare':>12}{'ratio':>8}")
    for (rows, case), sides in sorted(creates.items()):
        a, b = statistics.median(sides["app"]), statistics.median(sides["bare"])
        ratios.append(a / b)
        print(f"{case:42}{rows:8}{fmt(a):>12}{fmt(b):>12}{a / b:8.3f}")
    print(f"worst ratio: {max(ratios):.3f} (goal: 1.20)")
    print("\nEach part that the app's create may go through, timed on its own (us per call)")
    columns = sorted({rows for by_rows in parts.values() for rows in by_rows})
    print(f"{'part':48}" + "".join(f"{f'{rows} rows':>14}" for rows in columns))
    for part, by_rows in parts.items():
        print(f"{part:48}" + "".join(f"{statistics.median(by_rows[rows]) * 1e6:14.1f}" for rows in columns))


def main():
    compiled, plain, app, bare = sys.argv[1:5]
    start_load, head = load_line(), commit()
    users = {compiled: load.make_users(compiled, LOAD_CLIENTS),
             plain: load.make_users(plain, LOAD_CLIENTS, addon="vq_base_data_py")}
    samples = {db: {k: [] for k in [*TIMES, "reference batch", "creates/s"]} for db in (compiled, plain)}
    creates, parts = {}, {}
    for r in range(ROUNDS):
        # The second table's run first or last, in turns, as the sides are.
        if r % 2:
            add_table_2(in_process("app", app, bare), creates, parts)
        run_table_1(compiled, plain, samples, users, r)
        if not r % 2:
            add_table_2(in_process("app", app, bare), creates, parts)
        print(f"round {r + 1}/{ROUNDS} done ({load_line()})", file=sys.stderr)

    print(f"\nOdoo {os.environ['ODOO_SERIES']}, commit {head}, {os.environ['ODOO_WORKERS']} workers, "
          f"medians of {ROUNDS} interleaved rounds; {start_load} at the start, {load_line()} at the end")
    print_table_1(compiled, plain, samples)
    print_table_2(creates, parts)


if __name__ == "__main__":
    main()
