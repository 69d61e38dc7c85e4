"""Odoo's HTTP servers on fresh databases, for a command that drives them
(the load run, the fault run, the benchmark)."""
import os
import pathlib
import subprocess

from .. import ROOT
from ..processes import Group, run
from ..rpc import answers
from .cluster import free_port
from .report import Failed, say, tail

READY_S = 120


def wait_serving(group, url, log):
    for _ in range(READY_S):
        if answers(url):
            return
        if group.wait(1) is not None:
            tail(log, 40)
            raise Failed("Odoo did not start")
    tail(log, 40)
    raise Failed(f"Odoo did not answer within {READY_S} s")


def drive(command, env):
    """COMMAND's exit status, run with ENV and the repository on its
    PYTHONPATH: the runs are "$ODOO_PY" -m harness, from wherever it started."""
    return run(command, env={**env, "PYTHONPATH": str(ROOT)})


def serve(odoo, extra, installs, command):
    """Returns COMMAND's exit status."""
    folders, cluster = odoo.folders, odoo.cluster
    paths = odoo.tree.addons_paths()
    cluster.start()
    paths += [folders.stage(pathlib.Path(d)) for d in extra.split(",") if d]
    odoo.write_config(paths)
    odoo.check_python()
    dbs = []
    for db, modules in installs:
        say(f"{odoo.title}: installing {modules} into {db}")
        odoo.run_or_fail(f"install-{db}.log", "-d", db, "-i", modules, "--stop-after-init",
                         what="install failed")
        odoo.random_admin_password(db)
        dbs.append(db)
    # ODOO_SERVERS servers on the same database, each on ports of its own;
    # the command may restart one from its argv file (harness/chaos/servers.py).
    servers = []
    for n in range(1, int(os.environ.get("ODOO_SERVERS", "1")) + 1):
        port, args = odoo.http_port, []
        if n > 1:
            port = free_port()
            args = ["--http-port", port, "--gevent-port", free_port()]
        argv = odoo.argv(*args)
        argv_file, log = folders.safe / f"server-{n}.argv", folders.safe / f"server-{n}.log"
        argv_file.write_bytes(b"".join(a.encode() + b"\0" for a in argv))
        with open(log, "ab") as out:
            group = Group(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        servers.append((group, f"http://127.0.0.1:{port}", log, argv_file))
    for group, url, log, _ in servers:
        wait_serving(group, f"{url}/web/login?db={dbs[0]}", log)
    urls = [url for _, url, _, _ in servers]
    say(f"{odoo.title} serving {' '.join(dbs)} at {' '.join(urls)} with {odoo.workers} workers each")
    # The DSN for checks from the database; the password stays in a file.
    dsn = folders.safe / "dsn"
    dsn.write_text(cluster.dsn())
    env = {**os.environ,
           "ODOO_URL": urls[0], "ODOO_LOG": str(servers[0][2]), "ODOO_URLS": ",".join(urls),
           "ODOO_LOGS": ",".join(str(s[2]) for s in servers),
           "ODOO_SERVER_ARGV": ",".join(str(s[3]) for s in servers),
           "ODOO_SERVER_PIDS": ",".join(str(s[0].pid) for s in servers),
           "ODOO_PGDATA": str(cluster.data), "ODOO_PG_BIN": str(cluster.pg_bin), "ODOO_PG_LOG": str(cluster.log),
           "ODOO_DSN_FILE": str(dsn), "ODOO_WORKERS": str(odoo.workers), "ODOO_USER": odoo.user.name,
           "ODOO_HOME": str(folders.work), "ODOO_PY": odoo.py, "ODOO_BIN": str(odoo.tree.odoo_bin),
           "ODOO_CONF": str(odoo.conf), "ODOO_SRC": str(odoo.tree.src), "ODOO_SERIES": odoo.series}
    return drive(command, env)
