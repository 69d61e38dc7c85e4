"""`make bench-scale`: what a bill type costs at 1k, 10k, 100k and 1M rows,
against Odoo's partner tags in the same process (bench/odoo_scale.py), and an
import of 100,000 rows. Run through python3 -m harness serve on a fresh DB.

Each cell is the median time of one operation; "growth" is that time over
the same at the first size, for the bill type and for the tag: the tag's
tells how far the machine (or Odoo's own model, whose name is not indexed)
moved in the same run, the bill type's is the figure that must stay flat."""
import json
import os
import subprocess
import sys

from bench_odoo import fmt, load_line
from harness import load


def main():
    db = sys.argv[1]
    start_load = load_line()
    cmd = load.as_odoo_user("-", os.environ["ODOO_SRC"], os.environ["ODOO_CONF"], db)
    script = open(os.path.join(os.path.dirname(__file__), "odoo_scale.py")).read()
    out = subprocess.run(cmd, input=script, stdout=subprocess.PIPE, text=True, timeout=7200)
    line = [l for l in out.stdout.splitlines() if l.startswith("RESULT=")]
    if out.returncode != 0 or not line:
        sys.exit(f"bench_scale: the in-process run failed:\n{out.stdout[-3000:]}")
    result = json.loads(line[0][len("RESULT="):])
    commit = subprocess.run(["git", "rev-parse", "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    print(f"\nOdoo {os.environ['ODOO_SERIES']}, commit {commit}; {start_load} at the start, {load_line()} at the end")
    sizes = result["sizes"]
    first = sizes[min(sizes, key=int)]
    worst = 0.0
    print(f"{'rows':>9}  {'what':22}{'bill type':>12}{'growth':>8}{'partner tag':>13}{'growth':>8}")
    for size in sorted(sizes, key=int):
        for step, sides in sizes[size].items():
            growth = {side: sides[side] / first[step][side] for side in sides}
            worst = max(worst, growth["bill type"])
            print(f"{int(size):9d}  {step:22}{fmt(sides['bill type']):>12}{growth['bill type']:8.3f}"
                  f"{fmt(sides['partner tag']):>13}{growth['partner tag']:8.3f}")
    print(f"worst growth of a bill type's cost: {worst:.3f}")
    big = result["big import"]
    if big:
        print(f"import of {big['rows']} rows, one without a name: {big['seconds']:.1f} s, {big['errors']} error"
              f" message(s) (first at row {big['first error row']}), peak memory {big['peak MB']:.0f} MB"
              f" ({big['growth MB']:+.0f} MB during the import)")


if __name__ == "__main__":
    main()
