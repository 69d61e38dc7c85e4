"""Runs an Odoo source tree against a throwaway PostgreSQL cluster: the addon's
tests (test), and a server for the load run and the benchmark (serve).
  python3 -m harness test ODOO_SRC LAYOUT [LAYOUT...]
      installs vq_base_data from each LAYOUT (an addons folder, or an addon
      wheel, pip-installed with only Odoo's own addons on the path) into a
      fresh database with Odoo's tests enabled (the browser tours in the first
      layout only); fails unless Odoo's log shows the addon's tests ran with 0
      failed and 0 errors and every tour ran in the browser
      (odoo_host/log_checks.py), or unless the translation template exported from
      the first matches the committed one.
  python3 -m harness removal ODOO_SRC LAYOUT
      installs vq_base_data from LAYOUT, then removes it as the README says,
      "Activate" clicked on its card between the files going and the card's
      deletion; fails unless the card stays until deleted and Odoo's next
      start logs no "inconsistent states" (test runs it after the layouts).
  python3 -m harness example ODOO_SRC APP_ADDONS_DIR MODULE_WHEEL
      the example addon of docs/addon-authors.md, taken from the page, with
      MODULE_WHEEL pip-installed, into a database alone and one beside
      vq_base_data from APP_ADDONS_DIR, driven over XML-RPC (odoo_host/example.py;
      test runs it after the layouts on x86_64 with CPython 3.11, VQ_WHEEL
      naming the wheel).
  python3 -m harness upgrade ODOO_SRC ADDONS_DIR WHEEL [RELEASE[:ROUTE]...]
      from each release that served the tree's series (or those named), by
      each route (target, venv, folder), installs the release, upgrades it to
      the addon of ADDONS_DIR or WHEEL, runs the upgrade's tests, uninstalls
      it; fails on an ERROR line or anything of the app left after that
      (test runs its share of them, ODOO_UPGRADES: all, none, or these words).
  python3 -m harness pot ODOO_SRC ADDONS_DIR POT
      installs vq_base_data from ADDONS_DIR and writes its exported template to POT.
  python3 -m harness series ODOO_SRC
      prints the tree's Odoo series (17.0, 18.0, 19.0).
  python3 -m harness python ODOO_SRC
      makes the Python that runs that tree's Odoo ready and prints its path.
  python3 -m harness serve ODOO_SRC ADDONS_DIRS DB=MODULES... -- CMD...
      installs MODULES (comma-separated) into each fresh database DB, starts
      ODOO_SERVERS (1) Odoo HTTP servers on them (ODOO_WORKERS worker processes
      each) and runs CMD, which gets ODOO_URL(S), ODOO_LOG(S), ODOO_DSN_FILE,
      ODOO_CONF, what it needs to run Odoo's shell as that user (see
      load.py), and to restart a server or the database
      (ODOO_SERVER_ARGV, ODOO_SERVER_PIDS, ODOO_PGDATA; chaos/run.py), and
      PYTHONPATH naming the repository, so that "$ODOO_PY" -m harness runs.
  python3 -m harness ha ODOO_SRC ADDONS_DIRS DB=MODULES... -- CMD...
      the same behind nginx, on PostgreSQL under Patroni (two nodes, replicated
      as ODOO_HA_MODE says: synchronous or asynchronous) behind HAProxy, with
      etcd; CMD also gets HA_STACK, a file naming each part (ha/stack.py).
      With ODOO_HA_TOURS=yes, first the addon's tests and browser tours on it,
      the browser sent through nginx.
The runs that serve and ha start, on Odoo's own Python ("$ODOO_PY" -m harness):
  load DB ...       concurrent creates through the server's workers (load.py)
  chaos DB ...      the same on two servers while faults strike (chaos/run.py)
  ha-chaos DB ...   the same through the stack behind nginx (ha/run.py)
  ha-up DB          that stack kept up to be struck by hand (ha/up.py)
  checks ...        what a test run's log and export must show (odoo_host/log_checks.py)
Python for Odoo: ODOO_PY_VERSION (3.11 by default) picks the run's cell in
tools/pythons.py, whose interpreter it runs on: Debian's python3.11, or
pyenv's build copied where the unprivileged user can run it; Odoo's shell
says which Python runs it, and a run on another fails. On it,
ODOO_PYTHON=venv (a venv with the tree's requirements.txt, at ODOO_VENV or
/var/cache/vq_base_data_cbase/odoo-venv-<series>-py<version>) or
ODOO_PYTHON=system (Debian's python3 packages that Odoo's debian/control
names); by default what the cell says. PostgreSQL and Odoo run as the
unprivileged user ODOO_USER, on 127.0.0.1 only, on free ports; everything is
stopped and removed on exit, whatever ends the run (an INT or a TERM stops it
within seconds). The logs stay in ODOO_LOG_DIR (build/odoo-logs)/<series>-py<version>-<arch>;
a run refuses to start while another writes that folder.
"""
import fcntl
import importlib
import os
import pathlib
import subprocess
import sys

from .ha import stack as ha_stack
from .odoo_host import example, log_checks, removal, serve, suite, upgrade
from .odoo_host.cluster import Cluster
from .odoo_host.commands import Odoo
from .odoo_host.folders import Folders
from .odoo_host.python import OdooPython
from .odoo_host.report import Failed, say
from .odoo_host.tree import Tree, series_of
from .odoo_host.user import OdooUser
from .processes import Interrupted, interruptible, kill_matching, stop_all, uninterruptible

# The runs on Odoo's Python, by command: imported when asked for, since they
# need what only that Python has (psycopg2, psutil).
RUNS = {"load": ".load", "chaos": ".chaos.run", "ha-chaos": ".ha.run", "ha-up": ".ha.up"}


class Run:
    """One run of the harness: its tree, Python, user, folders, cluster and Odoo."""

    def __init__(self, src):
        self.tree = Tree(src)
        self.python = OdooPython(self.tree)
        self.user = OdooUser()
        self.folders = Folders(None)
        self.cluster = Cluster(self.folders, self.user, int(os.environ.get("ODOO_TIMEOUT", "1200")))
        self.odoo = Odoo(self.tree, self.python, self.user, self.folders, self.cluster,
                         workers=int(os.environ.get("ODOO_WORKERS", "0")), limit=self.cluster.limit)
        # One folder of logs (and of pictures) per series, Python and
        # architecture, so that the runs of .ci/run do not overwrite each other.
        self.label = f"{self.tree.series}-py{self.python.version}-{os.uname().machine}"
        self.log_dir = pathlib.Path(os.environ.get("ODOO_LOG_DIR", pathlib.Path.cwd() / "build" / "odoo-logs"))

    def claim_logs(self):
        """The lock of the run's log folder, held until the process ends: a
        second run that would write the same folder (the same cell, from the
        same goal) is refused, rather than mix its logs with this one's."""
        self.log_dir.mkdir(parents=True, exist_ok=True)
        self.logs_lock = open(self.log_dir / f".{self.label}.lock", "w")
        try:
            fcntl.flock(self.logs_lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            raise Failed(f"another run writes its logs to {self.log_dir / self.label} now (Odoo {self.tree.series}"
                         f" on CPython {self.python.version}, {os.uname().machine}): not starting beside it") from None

    def prepare(self):
        py = self.python.ready()
        self.folders.uid = self.user.ensure().uid
        if subprocess.run(self.user.argv("test", "-r", str(self.tree.odoo_bin), "-a", "-x", py)).returncode:
            raise Failed(f"{self.user.name} cannot read {self.tree.odoo_bin} or run {py}: "
                         "both must be readable by other users")

    def cleanup(self):
        """Stops whatever still runs and removes the run's folders, keeping its logs."""
        stop_all()
        if self.folders.work is not None:
            if self.cluster.running():
                self.cluster.stop()
            # Whatever else of the Odoo user's still works in this run's folder,
            # where every Odoo command starts: a shell, a server the command
            # restarted, a browser that came up after Odoo had given up on it.
            kill_matching(self.user.uid, self.folders.work)
            # The logs outlive the run, for a look afterwards.
            logs = self.log_dir / self.label
            self.folders.keep_logs(logs)
            self.cluster.copy_log(logs)
        self.folders.remove()


def main(argv):
    usage = __doc__.split("\nPython for Odoo")[0]
    if len(argv) == 2 and argv[0] == "series":
        print(series_of(argv[1]))
        return 0
    if len(argv) == 2 and argv[0] == "python":
        print(OdooPython(Tree(pathlib.Path(argv[1]).resolve())).ready())
        return 0
    if len(argv) < 3:
        print(usage, file=sys.stderr)
        return 2
    command, src, args = argv[0], pathlib.Path(argv[1]).resolve(), argv[2:]
    if command in ("serve", "ha"):
        cut = args.index("--") if "--" in args else len(args)
        installs = [a.split("=", 1) for a in args[1:cut]]
        if cut >= len(args) - 1:
            raise Failed("serve: no command after --")
        if not installs or any(len(i) != 2 or not all(i) for i in installs):
            raise Failed("serve: give each database as DB=MODULES, after ADDONS_DIRS and before --")
        serving = serve.serve if command == "serve" else ha_stack.serve
        work = lambda run: serving(run.odoo, args[0], installs, args[cut + 1:])
    elif command == "test":
        work = lambda run: suite.test(run.odoo, [pathlib.Path(a) for a in args], run.label)
    elif command == "example" and len(args) == 2:
        work = lambda run: example.run(run.odoo, suite.BASE_DB, pathlib.Path(args[0]), pathlib.Path(args[1]))
    elif command == "removal" and len(args) == 1:
        work = lambda run: removal.run(run.odoo, suite.BASE_DB, pathlib.Path(args[0]))
    elif command == "upgrade" and len(args) >= 2:
        work = lambda run: upgrade.run(run.odoo, suite.BASE_DB, pathlib.Path(args[0]), pathlib.Path(args[1]),
                                       args[2:])
    elif command == "pot" and len(args) == 2:
        work = lambda run: suite.pot(run.odoo, pathlib.Path(args[0]), pathlib.Path(args[1]))
    else:
        print(usage, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        raise Failed("needs root: it installs packages and runs PostgreSQL and Odoo as an unprivileged user")
    run = Run(src)
    run.claim_logs()
    interruptible()
    try:
        run.prepare()
        return work(run) or 0
    finally:
        uninterruptible()
        run.cleanup()


def entry(argv):
    if argv and argv[0] in RUNS:
        importlib.import_module(RUNS[argv[0]], __package__).main(argv[1:])
        return
    if argv and argv[0] == "checks":
        log_checks.main(argv[1:])
        return
    try:
        sys.exit(main(argv))
    except Failed as failure:
        say(str(failure))
        sys.exit(1)
    except Interrupted as interrupt:
        say(f"stopped by {interrupt}")
        sys.exit(128 + interrupt.signum)
