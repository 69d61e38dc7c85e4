"""Concurrent creates of bill types through a running Odoo server, over XML-RPC
up to 18.0 and JSON-2 from 19.0 (rpc.py), checked afterwards from
the database.

Run by python3 -m harness serve (which sets ODOO_URL, ODOO_LOG, ODOO_DSN_FILE and
ODOO_WORKERS) with Odoo's own Python, which has psycopg2:
    "$ODOO_PY" -m harness load DB [--clients 8] [--records 2000]
Each client is an internal user of its own; it runs a fixed plan of single
creates, batch creates of 10 and creates with a number given, until its share of
records is done or the deadline passes. The last line printed is the summary.
"""
import argparse
import concurrent.futures
import dataclasses
import json
import os
import pathlib
import secrets
import subprocess
import sys
import time

import psycopg2

from .rpc import Fault, ModelClient

MODEL = "yv.bill.type"
BATCH = 10
CALL_TIMEOUT = 120  # seconds, for one call


@dataclasses.dataclass
class ClientResult:
    created: dict = dataclasses.field(default_factory=dict)  # id -> vals sent
    errors: list = dataclasses.field(default_factory=list)


def plan(client, records, tag):
    """A bounded list of calls, each a list of vals: single, batch of 10, number given."""
    calls, count, i = [], 0, 0
    while count < records:
        kind = i % 3
        if kind == 0:
            vals = [{"name": f"{tag} c{client} op{i}"}]
        elif kind == 1:
            vals = [{"name": f"{tag} c{client} op{i} #{k}"} for k in range(BATCH)]
        else:
            vals = [{"name": f"{tag} c{client} op{i}", "number": f"GIVEN-{tag}-{client}-{i}"}]
        calls.append(vals)
        count += len(vals)
        i += 1
    return calls


def client(url, db, login, secret):
    return ModelClient(url, db, MODEL, login, secret, os.environ["ODOO_SERIES"], CALL_TIMEOUT)


def run_client(url, db, login, secret, calls, deadline):
    result = ClientResult()
    models = client(url, db, login, secret)
    for vals in calls:
        if time.monotonic() > deadline:
            result.errors.append(f"{login}: deadline passed with calls left")
            break
        try:
            # A single create sends its dict alone, as a form's save does.
            ids = models.create(vals[0] if len(vals) == 1 else vals)
        except Fault as e:
            result.errors.append(f"{login}: {e.text.strip().splitlines()[-1][:300]}")
            continue
        except Exception as e:  # noqa: BLE001 - every failure is counted and shown
            result.errors.append(f"{login}: {str(e)[:300]}")
            continue
        if len(ids) != len(vals):
            result.errors.append(f"{login}: {len(vals)} records sent, {len(ids)} ids back")
        result.created.update(zip(ids, vals))
    return result


def as_odoo_user(*args):
    """A command that runs Odoo's Python with ARGS as the unprivileged Odoo user."""
    return ["runuser", "-u", os.environ["ODOO_USER"], "--", "env", "PYTHONDONTWRITEBYTECODE=1",
            f"HOME={os.environ['ODOO_HOME']}", os.environ["ODOO_PY"], *args]


def make_users(db, count, addon="vq_base_data"):
    """Internal users, made through Odoo's shell: {login: secret}, the secret a
    random password, or from 19.0 an API key of the user's own (JSON-2 takes no
    password). ADDON names the app's groups (the benchmark's twin has its own)."""
    script = f"""
import json, secrets
from odoo import release
# Internal users, at the app's Administrator level where the addon has levels:
# the plan gives numbers, which only the app's administrators may give.
group = env.ref("base.group_user") | (env.ref("{addon}.group_bill_type_manager", raise_if_not_found=False)
                                     or env["res.groups"])
groups = "group_ids" if release.version_info[0] >= 19 else "groups_id"
users = {{}}
for i in range({count}):
    login = "load_%s_%d" % ({secrets.token_hex(4)!r}, i)
    password = secrets.token_urlsafe(18)
    user = env["res.users"].create({{"name": login, "login": login, "password": password,
                                     groups: [(6, 0, group.ids)]}})
    if release.version_info[0] >= 19:
        password = env["res.users.apikeys"].with_user(user).sudo()._generate(None, "load run", None)
    users[login] = password
env.cr.commit()
print("USERS=" + json.dumps(users))
"""
    cmd = as_odoo_user(os.environ["ODOO_BIN"], "shell", "-c", os.environ["ODOO_CONF"], "-d", db,
                       "--no-http", "--log-level=warn")
    out = subprocess.run(cmd, input=script, capture_output=True, text=True, timeout=300)
    line = [l for l in out.stdout.splitlines() if l.startswith("USERS=")]
    if out.returncode != 0 or not line:
        sys.exit(f"load: could not make users:\n{out.stdout[-2000:]}\n{out.stderr[-2000:]}")
    return json.loads(line[0][len("USERS="):])


def rows(dsn, db):
    with psycopg2.connect(dsn, dbname=db) as conn, conn.cursor() as cr:
        cr.execute("SELECT id, number, name FROM yv_bill_type")
        return {r[0]: (r[1], r[2]) for r in cr.fetchall()}


def log_problems(log_path, offset):
    with open(log_path, errors="replace") as f:
        f.seek(offset)
        text = f.read()
    return [l for l in text.splitlines() if "Traceback" in l or " ERROR " in l or " CRITICAL " in l]


def run(db, clients, records, deadline_s, users=None):
    """One load run; returns (summary dict, problems list)."""
    url, dsn = os.environ["ODOO_URL"], pathlib.Path(os.environ["ODOO_DSN_FILE"]).read_text().strip()
    log_path = os.environ["ODOO_LOG"]
    users = users or make_users(db, clients)
    tag = secrets.token_hex(3)  # keeps this run's names and given numbers apart from earlier runs'
    before = rows(dsn, db)
    log_offset = os.path.getsize(log_path)
    share = -(-records // clients)
    start = time.monotonic()
    deadline = start + deadline_s
    with concurrent.futures.ThreadPoolExecutor(clients) as pool:
        futures = [pool.submit(run_client, url, db, login, password, plan(c, share, tag), deadline)
                   for c, (login, password) in enumerate(list(users.items())[:clients])]
        results = [f.result() for f in futures]
    elapsed = time.monotonic() - start

    created = {}
    for r in results:
        created.update(r.created)
    errors = [e for r in results for e in r.errors]
    after = rows(dsn, db)
    new = {i: v for i, v in after.items() if i not in before}
    problems = list(errors)
    missing = [i for i in created if i not in new]
    if missing:
        problems.append(f"{len(missing)} records seen created are not in the database: {missing[:5]}")
    extra = [i for i in new if i not in created]
    if extra:
        problems.append(f"{len(extra)} records in the database that no client saw created: {extra[:5]}")
    wrong = [i for i, vals in created.items() if i in new and (
        new[i][1] != vals["name"] or ("number" in vals and new[i][0] != vals["number"]))]
    if wrong:
        problems.append(f"{len(wrong)} records differ from what was sent: {wrong[:5]}")
    numbers = [number for number, _ in new.values()]
    unique = len(set(numbers))
    if unique != len(numbers):
        problems.append(f"{len(numbers) - unique} duplicate numbers")
    if "/" in numbers or None in numbers:
        problems.append("records without a sequence number")
    problems += [f"server log: {l}" for l in log_problems(log_path, log_offset)[:20]]
    summary = {"records": len(new), "clients": clients, "workers": int(os.environ.get("ODOO_WORKERS", 0)),
               "unique": unique, "errors": len(errors), "rate": len(new) / elapsed}
    return summary, problems


def summary_line(s):
    return (f"load: {s['records']} records by {s['clients']} clients through {s['workers']} workers: "
            f"{s['unique']} unique numbers, {s['errors']} errors, {s['rate']:.1f} creates/s")


def main(argv):
    p = argparse.ArgumentParser(prog="python3 -m harness load", description=__doc__.splitlines()[0])
    p.add_argument("db")
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--records", type=int, default=2000)
    p.add_argument("--deadline", type=float, default=900, help="seconds for the whole run")
    args = p.parse_args(argv)
    summary, problems = run(args.db, args.clients, args.records, args.deadline)
    for line in problems:
        print("problem:", line)
    if summary["records"] < args.records:
        problems.append("fewer records than asked for")
        print(f"problem: {summary['records']} records made, {args.records} asked for")
    print(summary_line(summary))
    sys.exit(1 if problems else 0)
