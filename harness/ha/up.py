"""The replicated stack of `make ha-odoo`, kept up to be struck by hand:
prints where each part answers, how to reach it and which processes to
signal, then waits; Ctrl-C (or SIGTERM) ends it, and the harness stops
every part.

Run by python3 -m harness ha (stack.py) as root, with Odoo's own Python:
    "$ODOO_PY" -m harness ha-up DB
"""
import json
import os
import pathlib
import secrets
import signal
import subprocess
import sys

from ..load import as_odoo_user


def admin_password(db):
    """A new random password for DB's admin, set through Odoo's shell."""
    secret = secrets.token_urlsafe(12)
    script = f'env.ref("base.user_admin").password = {secret!r}\nenv.cr.commit()\n'
    cmd = as_odoo_user(os.environ["ODOO_BIN"], "shell", "-c", os.environ["ODOO_CONF"], "-d", db,
                       "--no-http", "--log-level=warn")
    out = subprocess.run(cmd, input=script, capture_output=True, text=True, timeout=300)
    if out.returncode:
        sys.exit(f"ha up: could not set admin's password:\n{out.stderr[-2000:]}")
    return secret


def postmaster(node):
    try:
        return int((pathlib.Path(node["data_dir"]) / "postmaster.pid").read_text().split()[0])
    except (OSError, ValueError, IndexError):
        return "?"


def describe(info, db, secret):
    user, home = info["user"], info["home"]
    dsn = dict(w.split("=", 1) for w in pathlib.Path(os.environ["ODOO_DSN_FILE"]).read_text().split())
    ctl = (f"runuser -u {user} -- env -C {home} HOME={home} {info['patronictl']} -c {info['nodes'][0]['conf']}")
    lines = [
        f"nginx:     {info['url']}/odoo (database {db}; admin / {secret})  pid {info['nginx']['pid']} (group)",
        *(f"Odoo {n}:    {url}" for n, url in enumerate(os.environ["ODOO_URLS"].split(","), 1)),
        f"HAProxy:   read-write 127.0.0.1:{info['haproxy']['rw_port']}, read-only 127.0.0.1:"
        f"{info['haproxy']['ro_port']}, stats {info['haproxy']['stats']}  pid {info['haproxy']['pid']} (group)",
        *(f"Patroni {n['node']}: REST {n['api']} ({n['api']}/cluster), PostgreSQL 127.0.0.1:{n['pg_port']}, "
          f"Patroni pid {n['pid']} (group), postmaster pid {postmaster(n)}" for n in info["nodes"]),
        f"etcd:      http://127.0.0.1:{info['etcd']['port']} (/health)  pid {info['etcd']['pid']} (group)",
        "",
        f"patronictl: {ctl} list",
        f"psql (Odoo's role, through HAProxy): PGPASSWORD={dsn['password']} {info['pg_bin']}/psql "
        f"-h 127.0.0.1 -p {info['haproxy']['rw_port']} -U odoo {db}",
        f"psql (superuser, straight to a node; for the tests only): PGPASSWORD={info['superuser_password']} "
        f"{info['pg_bin']}/psql -h 127.0.0.1 -p {info['nodes'][0]['pg_port']} -U {info['superuser']} postgres",
        f"logs:      {pathlib.Path(info['etcd']['log']).parent}",
        "",
        "Strike it: kill -STOP/-CONT a postmaster and its children (pgrep -P PID), kill -KILL a Patroni group "
        "(kill -KILL -- -PID), ... Nothing is started again here: a part that is killed stays down. "
        "Ctrl-C stops everything.",
    ]
    return "\n".join(lines)


def main(argv):
    if len(argv) != 1:
        sys.exit(__doc__)
    db = argv[0]
    info = json.loads(pathlib.Path(os.environ["HA_STACK"]).read_text())
    secret = admin_password(db)
    print(describe(info, db, secret), flush=True)
    signal.signal(signal.SIGTERM, lambda signum, frame: sys.exit(0))
    try:
        signal.pause()
    except KeyboardInterrupt:
        pass
    print("ha up: stopping the stack", flush=True)
