"""One table of the figures that bench.py wrote with --json, one column per Python.

    python3 bench/table.py FILE.json...

Each cell is the module's time over the floor's (the module's steps in Python)
and over plain Python's (what a user would otherwise write), for each row.
"""
import json
import pathlib
import sys


def main():
    runs = [json.loads(pathlib.Path(f).read_text()) for f in sys.argv[1:]]
    if not runs:
        sys.exit("bench/table.py: no figures given")
    heads = [f"{r['python']} {r['machine']}" for r in runs]
    width = max(16, *(len(h) + 2 for h in heads))
    print(f"{'module over':<40}" + "".join(f"{h:>{width}}" for h in heads))
    for row in runs[0]["rows"]:
        for side in ("floor", "plain"):
            if side not in runs[0]["rows"][row]:
                continue
            cells = []
            for r in runs:
                t = r["rows"].get(row)
                cells.append(f"{t[side + ' ratio']:.3f}" if t and side in t else "-")
            print(f"{row + ', ' + side:<40}" + "".join(f"{c:>{width}}" for c in cells))
    print(f"{'load average, start and end':<40}"
          + "".join(f"{r['load'][0]:.1f} {r['load'][1]:.1f}".rjust(width) for r in runs))
    print(f"{'share of a CPU while timed':<40}" + "".join(f"{r['cpu_share']:.0%}".rjust(width) for r in runs))


if __name__ == "__main__":
    main()
