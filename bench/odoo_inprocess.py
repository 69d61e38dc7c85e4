"""In-process measurements for bench_odoo.py, in a fresh process each time.
Prints one line RESULT=<json>.

    odoo_inprocess.py ODOO_SRC ODOO_CONF registry DB
        the time to load DB's registry (which imports its addons' Python);
    odoo_inprocess.py ODOO_SRC ODOO_CONF creates DB...
        with every DB's registry loaded, turns of: one create per record over
        SINGLE records, then a batch of 500, on each DB in turn, and the same
        batch through the list-taking reference model; all rolled back;
    odoo_inprocess.py ODOO_SRC ODOO_CONF app APP_DB BARE_DB
        with (made once, committed) the app's clerk and administrator in
        APP_DB and two internal users in BARE_DB: the app's create against
        the bare model's, as a clerk (the sequence numbers) and as one giving
        the numbers (the app's administrator), at an empty table and at SEEDED
        rows; then each part that the app's create may go through, timed on
        its own. Each table is emptied again at the end.
"""
import json
import statistics
import sys
import time

SINGLE, BATCH, TURNS, CHUNK = 200, 500, 5, 20
# The app against the bare model: at SEEDED rows a create that counts or
# searches the table costs more, so fewer records per turn.
APP_SINGLE, APP_TURNS, SEEDED = 100, 3, 100_000
PART_LOOPS, PART_ROUNDS = 200, 7
CLERK, ADMIN = "vq_bench_clerk", "vq_bench_admin"
APP = "vq_base_data"


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def table_1(envs, crs):
    """The sides take turns in chunks of CHUNK creates and batch by batch,
    so that a change in the machine's load falls on both."""
    dbs = list(envs)
    samples = {db: {"one create": [], "batch create of 500": [], "reference batch": []} for db in dbs}
    vals = [{"name": f"batch {i}"} for i in range(BATCH)]
    for env in envs.values():  # warm-up: caches, first queries
        env["yv.bill.type"].create([dict(v) for v in vals[:50]])
        env["yv.bill.type.batch"].create([dict(v) for v in vals[:50]])
    for turn in range(TURNS):
        order = dbs if turn % 2 == 0 else dbs[::-1]
        singles = dict.fromkeys(dbs, 0.0)
        for chunk in range(SINGLE // CHUNK):
            for db in (order if chunk % 2 == 0 else order[::-1]):
                model = envs[db]["yv.bill.type"]
                t0 = time.perf_counter()
                for i in range(CHUNK):
                    model.create({"name": f"single {chunk} {i}"})
                singles[db] += time.perf_counter() - t0
        for db in dbs:
            samples[db]["one create"].append(singles[db] / SINGLE)
        for db in order:
            model = envs[db]["yv.bill.type"]
            samples[db]["batch create of 500"].append(timed(lambda: model.create([dict(v) for v in vals])))
        for db in order[::-1]:
            reference = envs[db]["yv.bill.type.batch"]
            samples[db]["reference batch"].append(timed(lambda: reference.create([dict(v) for v in vals])))
        for db in dbs:
            crs[db].rollback()
    return samples


def make_users(envs, app_db, bare_db):
    from odoo import Command, release
    groups = "group_ids" if release.version_info[0] >= 19 else "groups_id"
    made = {}
    for db, levels in ((app_db, {CLERK: f"{APP}.group_bill_type_user", ADMIN: f"{APP}.group_bill_type_manager"}),
                       (bare_db, {CLERK: "base.group_user", ADMIN: "base.group_user"})):
        env, made[db] = envs[db], {}
        for login, group in levels.items():
            user = env["res.users"].with_context(active_test=False).search([("login", "=", login)])
            if not user:
                user = env["res.users"].create({"name": login, "login": login,
                                                groups: [Command.set(env.ref(group).ids)]})
            made[db][login] = user.id
        env.cr.commit()
    return made


def seed(cr, rows):
    """ROWS bill types straight into the table, numbered apart from the sequence's."""
    cr.execute("TRUNCATE yv_bill_type")
    if rows:
        cr.execute("""
            INSERT INTO yv_bill_type (number, name, active, create_uid, write_uid, create_date, write_date)
            SELECT 'SEED' || lpad(i::text, 7, '0'), 'seeded ' || i, true, 1, 1, now(), now()
            FROM generate_series(1, %s) i
        """, (rows,))
    cr.commit()
    cr.execute("ANALYZE yv_bill_type")
    cr.commit()


def table_2(envs_of, crs, app_db, bare_db):
    """{rows: {case: {side: [seconds]}}}: SIDES of one create and of a batch."""
    sides = {"app": app_db, "bare": bare_db}
    cases = {"clerk": CLERK, "giving numbers": ADMIN}
    samples = {}
    for rows in (0, SEEDED):
        for cr in crs.values():
            seed(cr, rows)
        for env in (envs_of[db][who] for db in sides.values() for who in cases.values()):  # warm-up
            env["yv.bill.type"].create([{"name": f"warm {i}"} for i in range(20)])
        for cr in crs.values():
            cr.rollback()
        got = samples[rows] = {f"{what}, {case}": {side: [] for side in sides}
                               for what in ("one create", "batch create of 500") for case in cases}
        for turn in range(APP_TURNS):
            order = list(sides.items()) if turn % 2 == 0 else list(sides.items())[::-1]
            for side, db in order:
                for case, who in cases.items():
                    model = envs_of[db][who]["yv.bill.type"]

                    def vals(n, prefix, given=case != "clerk"):
                        return [{"name": f"{prefix} {i}", **({"number": f"GV{prefix[0].upper()}{i:06d}"}
                                                             if given else {})} for i in range(n)]
                    singles = vals(APP_SINGLE, "single")
                    t0 = time.perf_counter()
                    for v in singles:
                        model.create(v)
                    got[f"one create, {case}"][side].append((time.perf_counter() - t0) / APP_SINGLE)
                    batch = vals(BATCH, "batch")
                    got[f"batch create of 500, {case}"][side].append(timed(lambda: model.create(batch)))
                    crs[db].rollback()
    return samples


def part_of(fn, loops=PART_LOOPS):
    t0 = time.perf_counter()
    for _ in range(loops):
        fn()
    return (time.perf_counter() - t0) / loops


def parts(envs_of, crs, app_db, bare_db):
    """{rows: {part: seconds per call}}: what one create of the app may do
    beside the bare model's, each timed on its own, at an empty table and at
    SEEDED rows. Each part's context is the app's: as the clerk, with sudo
    and archived records where the app searches so."""
    samples = {}
    for rows in (0, SEEDED):
        for cr in crs.values():
            seed(cr, rows)
        app, bare = envs_of[app_db][CLERK], envs_of[bare_db][CLERK]
        every = app["yv.bill.type"].sudo().with_context(active_test=False)
        given_check = envs_of[app_db][ADMIN]["yv.bill.type"]._refuse_taken_numbers
        cr = crs[app_db]
        ir_sequence = type(app["ir.sequence"])
        # The sequence's draw without any override of it: the first class of
        # the model's chain that comes from base.
        plain_next = next(c.next_by_code for c in ir_sequence.__mro__
                          if getattr(c, "_module", None) == "base" and "next_by_code" in vars(c))
        table = {
            "sudo().with_context(active_test=False)":
                lambda: app["yv.bill.type"].sudo().with_context(active_test=False),
            "has_group (an app group, as the clerk)":
                lambda: app.user.has_group(f"{APP}.group_bill_type_manager"),
            "search_count([]) of the bill types": lambda: every.search_count([]),
            "search of one number, limit 1": lambda: every.search([("number", "=", "BT99999")], limit=1),
            "a round trip to the database (SELECT 1)": lambda: cr.execute("SELECT 1"),
            "savepoint, released": lambda: cr.execute("SAVEPOINT vq_part; RELEASE SAVEPOINT vq_part"),
            "with cr.savepoint(): (flushes)": lambda: savepoints_balanced(cr),
            "with cr.savepoint(flush=False):": lambda: savepoints_balanced(cr, flush=False),
            "the app's check of a given number": lambda: given_check(["GX000001"]),
            "sequence draw, no override (app's database)": lambda: plain_next(app["ir.sequence"].sudo(), "yv.bill.type"),
            "sequence draw, the app's next_by_code": lambda: app["ir.sequence"].sudo().next_by_code("yv.bill.type"),
            "sequence draw, bare database": lambda: bare["ir.sequence"].sudo().next_by_code("yv.bill.type"),
        }
        got = samples[rows] = {k: [] for k in table}
        for r in range(PART_ROUNDS):
            for name, fn in (list(table.items()) if r % 2 == 0 else list(table.items())[::-1]):
                fn()  # warm: caches, the first query's plan
                got[name].append(part_of(fn))
            for c in crs.values():
                c.rollback()
    return samples


def savepoints_balanced(cr, flush=True):
    with cr.savepoint(flush=flush):
        pass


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

    crs = {db: Registry.new(db).cursor() for db in dbs}
    envs = {db: api.Environment(cr, SUPERUSER_ID, {}) for db, cr in crs.items()}
    if mode == "creates":
        samples = table_1(envs, crs)
        result = {db: {k: statistics.median(v) for k, v in s.items()} for db, s in samples.items()}
    else:
        app_db, bare_db = dbs
        users = make_users(envs, app_db, bare_db)
        envs_of = {db: {login: api.Environment(crs[db], uid, {}) for login, uid in users[db].items()} for db in dbs}
        created = table_2(envs_of, crs, app_db, bare_db)
        timed_parts = parts(envs_of, crs, app_db, bare_db)
        for cr in crs.values():
            seed(cr, 0)
        result = {
            "creates": {rows: {case: {side: statistics.median(v) for side, v in s.items()}
                               for case, s in cases.items()} for rows, cases in created.items()},
            "parts": {rows: {k: statistics.median(v) for k, v in p.items()} for rows, p in timed_parts.items()},
        }
    for cr in crs.values():
        cr.close()
    print("RESULT=" + json.dumps(result))


if __name__ == "__main__":
    main()
