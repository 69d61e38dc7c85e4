"""One round of in-process measurements on one database, in a fresh process:
registry load (which imports the addons), one create per record, a batch of
500, and the same batch through the list-taking reference model. Prints JSON.

    odoo_inprocess.py ODOO_SRC ODOO_CONF DB
"""
import json
import sys
import time

SINGLE, BATCH = 300, 500


def main():
    src, conf, db = sys.argv[1:4]
    sys.path.insert(0, src)
    import odoo
    from odoo import SUPERUSER_ID, api
    from odoo.modules.registry import Registry

    odoo.tools.config.parse_config(["-c", conf, "--log-level=warn"])
    t0 = time.perf_counter()
    registry = Registry.new(db)
    out = {"registry load": time.perf_counter() - t0}

    with registry.cursor() as cr:
        env = api.Environment(cr, SUPERUSER_ID, {})
        model, reference = env["yv.bill.type"], env["yv.bill.type.batch"]
        model.create({"name": "warm-up"})
        reference.create([{"name": "warm-up"}])

        t0 = time.perf_counter()
        for i in range(SINGLE):
            model.create({"name": f"single {i}"})
        out["one create"] = (time.perf_counter() - t0) / SINGLE

        vals = [{"name": f"batch {i}"} for i in range(BATCH)]
        t0 = time.perf_counter()
        model.create([dict(v) for v in vals])
        out["batch create of 500"] = time.perf_counter() - t0

        t0 = time.perf_counter()
        reference.create([dict(v) for v in vals])
        out["reference batch"] = time.perf_counter() - t0
        cr.rollback()
    print("RESULT=" + json.dumps(out))


if __name__ == "__main__":
    main()
