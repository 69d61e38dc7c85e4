"""In-process measurements for bench_odoo.py, in a fresh process each time.
Prints one line RESULT=<json>.

    odoo_inprocess.py ODOO_SRC ODOO_CONF registry DB
        the time to load DB's registry (which imports its addons' Python);
    odoo_inprocess.py ODOO_SRC ODOO_CONF creates DB...
        with every DB's registry loaded, turns of: one create per record over
        SINGLE records, then a batch of 500, on each DB in turn, and the same
        batch through the list-taking reference model; all rolled back.
"""
import json
import statistics
import sys
import time

SINGLE, BATCH, TURNS = 200, 500, 5


def main():
    src, conf, mode, *dbs = sys.argv[1:]
    sys.path.insert(0, src)
    import odoo
    from odoo import SUPERUSER_ID, api
    from odoo.modules.registry import Registry

    odoo.tools.config.parse_config(["-c", conf, "--log-level=warn"])
    if mode == "registry":
        t0 = time.perf_counter()
        Registry.new(dbs[0])
        print("RESULT=" + json.dumps({dbs[0]: {"registry load": time.perf_counter() - t0}}))
        return

    samples = {db: {"one create": [], "batch create of 500": [], "reference batch": []} for db in dbs}
    crs = {db: Registry.new(db).cursor() for db in dbs}
    envs = {db: api.Environment(cr, SUPERUSER_ID, {}) for db, cr in crs.items()}
    vals = [{"name": f"batch {i}"} for i in range(BATCH)]
    for env in envs.values():  # warm-up: caches, first queries
        env["yv.bill.type"].create([dict(v) for v in vals[:50]])
        env["yv.bill.type.batch"].create([dict(v) for v in vals[:50]])
    for turn in range(TURNS):
        for db in (dbs if turn % 2 == 0 else dbs[::-1]):
            model, reference = envs[db]["yv.bill.type"], envs[db]["yv.bill.type.batch"]
            t0 = time.perf_counter()
            for i in range(SINGLE):
                model.create({"name": f"single {i}"})
            samples[db]["one create"].append((time.perf_counter() - t0) / SINGLE)
            t0 = time.perf_counter()
            model.create([dict(v) for v in vals])
            samples[db]["batch create of 500"].append(time.perf_counter() - t0)
            t0 = time.perf_counter()
            reference.create([dict(v) for v in vals])
            samples[db]["reference batch"].append(time.perf_counter() - t0)
            crs[db].rollback()
    for cr in crs.values():
        cr.close()
    result = {db: {k: statistics.median(v) for k, v in s.items()} for db, s in samples.items()}
    print("RESULT=" + json.dumps(result))


if __name__ == "__main__":
    main()
