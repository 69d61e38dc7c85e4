"""What a bill type costs as the table grows, against Odoo's own name-only
model (partner tags, res.partner.category) measured in the same process and
the same turns. Run by `make bench-scale` through python3 -m harness serve, as
the Odoo user, the script on stdin:

    odoo_scale.py ODOO_SRC ODOO_CONF DB

At each size (1k, 10k, 100k, 1M rows of each model, seeded by SQL), turns of:
one create (no number given: the sequence's), one import row (a load of
IMPORT rows, numbers given), one search by number (by name for the tags);
every turn rolled back, the two models alternating. Then one import of
BIG_IMPORT rows with a row lacking its name: its time, its messages and the
process's peak memory. Prints the table and one line RESULT=<json>.
"""
import json
import os
import resource
import statistics
import sys
import time

SIZES = [int(n) for n in os.environ.get("BENCH_SIZES", "1000 10000 100000 1000000").split()]
TURNS, CREATES, IMPORT, SEARCHES = int(os.environ.get("BENCH_TURNS", 7)), 200, 300, 200
BIG_IMPORT = int(os.environ.get("BENCH_BIG_IMPORT", 100000))


def seed(cr, start, stop):
    """Rows START to STOP of both tables, straight into the database."""
    cr.execute("""INSERT INTO yv_bill_type (name, number, active)
                  SELECT 'seed ' || g, 'S' || lpad(g::text, 8, '0'), true FROM generate_series(%s, %s) g""",
               [start, stop - 1])
    cr.execute("""INSERT INTO res_partner_category (name, active)
                  SELECT jsonb_build_object('en_US', 'S' || lpad(g::text, 8, '0')), true
                    FROM generate_series(%s, %s) g""", [start, stop - 1])
    cr.execute("ANALYZE yv_bill_type")
    cr.execute("ANALYZE res_partner_category")
    cr.commit()


def measure(env, size):
    """{measure: {model: seconds per operation}} at SIZE rows, median of TURNS."""
    bill_types, tags = env["yv.bill.type"], env["res.partner.category"]
    probe = [f"S{n:08d}" for n in range(0, size, max(1, size // SEARCHES))][:SEARCHES]
    steps = {
        "one create": {
            "bill type": lambda: [bill_types.create({"name": "scale"}) for _ in range(CREATES)],
            "partner tag": lambda: [tags.create({"name": f"scale {i}"}) for i in range(CREATES)],
        },
        "one import row": {
            "bill type": lambda: bill_types.load(["name", "number"], [[f"i{i}", f"IMP-{i}"] for i in range(IMPORT)]),
            "partner tag": lambda: tags.load(["name"], [[f"IMP-{i}"] for i in range(IMPORT)]),
        },
        "one search by number": {
            "bill type": lambda: [bill_types.search([("number", "=", n)]) for n in probe],
            "partner tag": lambda: [tags.search([("name", "=", n)]) for n in probe],
        },
    }
    per = {"one create": CREATES, "one import row": IMPORT, "one search by number": len(probe)}
    samples = {step: {model: [] for model in sides} for step, sides in steps.items()}
    for turn in range(TURNS):
        for step, sides in steps.items():
            for model in (list(sides) if turn % 2 == 0 else list(sides)[::-1]):
                env.invalidate_all()
                t0 = time.perf_counter()
                sides[model]()
                env.flush_all()
                samples[step][model].append((time.perf_counter() - t0) / per[step])
                env.cr.rollback()
    return {step: {model: statistics.median(v) for model, v in sides.items()} for step, sides in samples.items()}


def big_import(env):
    rows = [[f"big {i}", f"BIG-{i:07d}"] for i in range(BIG_IMPORT)]
    rows[BIG_IMPORT // 2][0] = ""  # a typo: the file is refused, by that row
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    t0 = time.perf_counter()
    result = env["yv.bill.type"].load(["name", "number"], rows)
    seconds = time.perf_counter() - t0
    env.cr.rollback()
    peak = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    errors = [m for m in result["messages"] if m["type"] == "error"]
    return {"rows": BIG_IMPORT, "seconds": seconds, "errors": len(errors),
            "first error row": errors[0]["rows"]["from"] if errors else None,
            "peak MB": peak / 1024, "growth MB": (peak - before) / 1024}


def main():
    src, conf, db = sys.argv[1:]
    sys.path.insert(0, src)
    import odoo
    from odoo import SUPERUSER_ID, api
    from odoo.modules.registry import Registry

    odoo.tools.config.parse_config(["-c", conf, "--log-level=warn"])
    cr = Registry.new(db).cursor()
    env = api.Environment(cr, SUPERUSER_ID, {})
    table, seeded = {}, 0
    for size in SIZES:
        seed(cr, seeded, size)
        seeded = size
        measure(env, size) if not table else None  # warm-up at the first size
        table[size] = measure(env, size)
        print(f"odoo_scale: {size} rows measured", file=sys.stderr, flush=True)
    result = {"sizes": table, "big import": big_import(env) if BIG_IMPORT else None}
    cr.close()
    print("RESULT=" + json.dumps(result))


if __name__ == "__main__":
    main()
