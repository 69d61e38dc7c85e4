"""Odoo's configuration and commands in a run: odoo-bin as the Odoo user,
on the run's Python and cluster, with the run's addons."""
import os
import re
import subprocess
import sys

from ..processes import run

from .cluster import free_port, password
from .folders import write_new
from .report import Failed, say, tail

# What the check of the Python prints from inside Odoo's shell.
PYTHON_CHECK = ('import sys, odoo\n'
                'print("vq-python:", sys.version.split()[0], sys.executable, sys.base_prefix, odoo.release.version)\n')


class Odoo:
    def __init__(self, tree, python, user, folders, cluster, workers, limit):
        self.tree, self.python, self.user, self.folders, self.cluster = tree, python, user, folders, cluster
        self.series, self.major = tree.series, tree.major
        self.workers, self.limit = workers, limit
        self.title = f"Odoo {self.series} (CPython {python.version})"
        self.conf = self.http_port = None
        self.site = None  # a folder on Odoo's PYTHONPATH
        self.admin_password = password()

    @property
    def py(self):
        return self.python.path

    def write_config(self, addons_path):
        """Odoo's configuration, readable by the Odoo user only."""
        self.http_port = free_port()
        self.conf = self.folders.shared / "odoo.conf"
        self.conf.unlink(missing_ok=True)
        text = f"""[options]
db_host = 127.0.0.1
db_port = {self.cluster.port}
db_user = odoo
db_password = {self.cluster.password}
admin_passwd = {self.admin_password}
list_db = False
data_dir = {self.folders.work}/data
addons_path = {",".join(map(str, addons_path))}
http_interface = 127.0.0.1
http_port = {self.http_port}
gevent_port = {free_port()}
workers = {self.workers}
max_cron_threads = 0
without_demo = {"True" if self.major >= 19 else "all"}
screenshots = {self.folders.work}/shots
"""
        write_new(self.conf, text, self.user.uid)

    def pip_target(self, wheel):
        self.site = self.folders.publish("site.", lambda site: subprocess.run(
            [self.py, "-m", "pip", "install", "-q", "--no-deps", "--target", site, wheel],
            check=True, stdout=sys.stderr))

    def pip_upgrade(self, wheel):
        """WHEEL over the folder on Odoo's PYTHONPATH, as the README upgrades
        a folder of the app's own; Odoo is stopped."""
        self.site = self.folders.republish(self.site, lambda site: subprocess.run(
            [self.py, "-m", "pip", "install", "-q", "--no-deps", "--upgrade", "--target", site, wheel],
            check=True, stdout=sys.stderr))

    def install_layout(self, layout):
        """Odoo's addons path for one layout; sets the folder on Odoo's PYTHONPATH."""
        self.site = None
        if layout.is_file() and layout.suffix == ".whl":
            # The addon wheel as an Odoo shop installs it: found through
            # odoo.addons' extended __path__, not through addons_path. --no-deps:
            # this Odoo runs from its tree and is no distribution that pip could see.
            self.pip_target(layout)
            say(f"{self.title}: addon wheel {layout.name} pip-installed, addons_path holds Odoo's own only")
            return self.tree.addons_paths()
        paths = [*self.tree.addons_paths(), self.folders.stage(layout)]
        if not any((layout / "vq_base_data").glob("vq_base_data_cbase*.so")):
            # No binary in the addon: the module comes pip-installed.
            wheel = os.environ.get("VQ_WHEEL")
            if not wheel:
                raise Failed(f"{layout} has no binary in the addon and VQ_WHEEL names no wheel")
            self.pip_target(wheel)
            say(f"{self.title}: vq_base_data_cbase pip-installed from {os.path.basename(wheel)}")
        return paths

    def argv(self, *args, words=()):
        """The command that runs odoo-bin as the Odoo user with this run's
        configuration. WORDS (such as "i18n", "export") come before it."""
        env = ["PYTHONDONTWRITEBYTECODE=1", f"HOME={self.folders.work}"]
        if self.site:
            env.append(f"PYTHONPATH={self.site}")
        return self.user.argv("env", "-C", str(self.folders.work), *env, self.py, str(self.tree.odoo_bin),
                              *words, "-c", str(self.conf), *map(str, args))

    def run(self, log, *args, words=(), script=None):
        """Odoo's command, its output in the log LOG (SAFE/LOG), SCRIPT on its
        standard input; its exit status (124 when stopped after the time limit)."""
        with open(self.folders.safe / log, "wb") as out:
            return run(self.argv(*args, words=words), self.limit,
                       input=None if script is None else script.encode(),
                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def run_or_fail(self, log, *args, words=(), script=None, what):
        status = self.run(log, *args, words=words, script=script)
        if status:
            tail(self.folders.safe / log, 40)
            raise Failed(f"{what} (exit status {status})")

    def check_python(self):
        """Which Python runs Odoo, as Odoo's own shell reports it; fails unless
        it is the one asked for."""
        self.run_or_fail("python.log", "--no-http", "--log-level=warn", words=("shell",), script=PYTHON_CHECK,
                         what="Odoo's shell did not start")
        text = (self.folders.safe / "python.log").read_text(errors="replace")
        found = re.search(r"^vq-python: (\S+) (\S+) (\S+) (\S+)$", text, re.M)
        if not found:
            tail(self.folders.safe / "python.log", 40)
            raise Failed("Odoo's shell did not say which Python runs it")
        version, executable, base, release = found.groups()
        say(f"Odoo {release} runs on CPython {version}: {executable} (base {base})")
        if version.rsplit(".", 1)[0] != self.python.version:
            raise Failed(f"{self.title} runs on CPython {version}, not on {self.python.version} as asked")

    def random_admin_password(self, db):
        """Odoo's servers, and its runs with tests, serve HTTP to every local
        user: admin gets a random password (on standard input, not in a command
        line), as the database has."""
        self.run_or_fail(f"admin-{db}.log", "-d", db, "--no-http", "--log-level=warn", words=("shell",),
                         script=f'env.ref("base.user_admin").password = "{password()}"\nenv.cr.commit()\n',
                         what="could not set admin's password")

    def new_database(self, db):
        """DB with base alone, made without serving HTTP (as runs without
        tests are), whose admin then gets a random password: the run with
        tests that installs the addon serves from its start."""
        self.run_or_fail(f"base-{db}.log", "-d", db, "-i", "base", "--no-http", "--stop-after-init",
                         what=f"could not make the database {db}")
        self.random_admin_password(db)

    def copy_database(self, src, db):
        """DB as a copy of SRC, by Odoo's own duplication (the files too, a
        database uuid of its own), in a fraction of base's install. Odoo
        refuses its database functions where the list of databases is off, as
        in the run's configuration: this shell, serving nothing, turns it on
        for itself."""
        script = (f"import odoo.service.db, odoo.tools\nodoo.tools.config['list_db'] = True\n"
                  f"odoo.service.db.exp_duplicate_database({src!r}, {db!r})\n")
        self.run_or_fail(f"copy-{db}.log", "--no-http", words=("shell",), script=script,
                         what=f"could not copy the database {src} to {db}")

    def export_pot(self, db, dst):
        """Odoo's own export of the addon's terms (a template: no language)."""
        exported = self.folders.work / "export.pot"
        if self.major >= 19:  # 19.0 moved the export into a command of its own
            args, words = ("-d", db, "-o", exported, "vq_base_data"), ("i18n", "export")
        else:
            args, words = ("-d", db, f"--i18n-export={exported}", "--modules=vq_base_data"), ()
        self.run_or_fail("export.log", *args, words=words, what="i18n export failed")
        # Odoo (the Odoo user) wrote it: copied as it is, and refused if it is a link.
        if not self.folders.take("export.pot", dst):
            raise Failed("the exported template is not a plain file of the Odoo user's")
