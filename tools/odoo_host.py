"""Runs an Odoo source tree against a throwaway PostgreSQL cluster: the addon's
tests (test), and a server for the load run and the benchmark (serve).
  tools/odoo-host test ODOO_SRC LAYOUT [LAYOUT...]
      installs vq_base_data from each LAYOUT (an addons folder, or an addon
      wheel, pip-installed with only Odoo's own addons on the path) into a
      fresh database with Odoo's tests enabled (the browser tours in the first
      layout only); fails unless Odoo's log shows the addon's tests ran with 0
      failed and 0 errors and every tour ran in the browser
      (tools/odoo_checks.py), or unless the translation template exported from
      the first matches the committed one.
  tools/odoo-host pot ODOO_SRC ADDONS_DIR POT
      installs vq_base_data from ADDONS_DIR and writes its exported template to POT.
  tools/odoo-host series ODOO_SRC
      prints the tree's Odoo series (17.0, 18.0, 19.0).
  tools/odoo-host python ODOO_SRC
      makes the Python that runs that tree's Odoo ready and prints its path.
  tools/odoo-host serve ODOO_SRC ADDONS_DIRS DB=MODULES... -- CMD...
      installs MODULES (comma-separated) into each fresh database DB, starts
      ODOO_SERVERS (1) Odoo HTTP servers on them (ODOO_WORKERS worker processes
      each) and runs CMD, which gets ODOO_URL(S), ODOO_LOG(S), ODOO_DSN_FILE,
      ODOO_CONF, what it needs to run Odoo's shell as that user (see
      tools/odoo_load.py), and to restart a server or the database
      (ODOO_SERVER_ARGV, ODOO_SERVER_PIDS, ODOO_PGDATA; tools/odoo_chaos.py).
Python for Odoo: ODOO_PYTHON=venv (a venv with Odoo's requirements.txt, made
with Debian's python3.11, which the unprivileged user can run) or
ODOO_PYTHON=system (Debian's python3 packages that Odoo's debian/control
names). PostgreSQL and Odoo run as the unprivileged user ODOO_USER, on
127.0.0.1 only, on free ports; everything is stopped and removed on exit,
whatever ends the run (an INT or a TERM stops it within seconds).
"""
import contextlib
import fcntl
import hashlib
import os
import pathlib
import pwd
import re
import secrets
import shutil
import socket
import stat
import subprocess
import sys
import tempfile

from odoo_rpc import answers
from process_groups import Group, Interrupted, interruptible, kill_matching, run, stop_all, uninterruptible

TOOLS = pathlib.Path(__file__).resolve().parent
# The tours and the committed template, as this run's addon source has them.
ADDON_SRC = TOOLS.parent / "addon" / "vq_base_data"
SERIES = ("17.0", "18.0", "19.0")
# websocket-client: Odoo's browser tests talk to Chromium through it.
VENV_EXTRA = "websocket-client>=1.2,<2"
# The release that shops run: an upgrade from it to this addon must change
# nobody's access and keep the records and the numbering.
RELEASE = "4b975ff"
READY_S = 120
APT_LOCK = pathlib.Path("/var/cache/vq_base_data_cbase/apt.lock")
LOG_PATTERN = re.compile(r" (ERROR|CRITICAL|WARNING) |FAIL|Traceback")

RELEASE_USERS = """\
Users = env["res.users"]
internal, admin, portal = (env.ref(g).ids for g in ("base.group_user", "base.group_system", "base.group_portal"))
clerk = Users.create({"name": "Clerk", "login": "release_clerk", "groups_id": [(6, 0, internal)]})
Users.create({"name": "Gone", "login": "release_archived_clerk", "groups_id": [(6, 0, internal)], "active": False})
Users.create({"name": "Admin", "login": "release_admin", "groups_id": [(6, 0, internal + admin)]})
Users.create({"name": "Portal", "login": "release_portal", "groups_id": [(6, 0, portal)]})
env["yv.bill.type"].with_user(clerk).create({"name": "From the release"})
env.cr.commit()
"""


class Failed(Exception):
    """The run failed; the message says why."""


def say(message):
    print(f"odoo-host: {message}", file=sys.stderr, flush=True)


def tail(path, lines, only=None):
    """The last LINES lines of the log PATH (those matching ONLY), to stderr."""
    try:
        text = pathlib.Path(path).read_text(errors="replace").splitlines()
    except OSError:
        return
    if only is not None:
        text = [line for line in text if only.search(line)]
    for line in text[-lines:]:
        print(line, file=sys.stderr)


def series_of(src):
    """From release.py's version_info, without importing Odoo."""
    release = pathlib.Path(src) / "odoo" / "release.py"
    if not release.is_file():
        raise Failed(f"{src} is not an Odoo source tree (no odoo/release.py)")
    found = re.search(r"^version_info = \((\d+), (\d+),", release.read_text(), re.M)
    return f"{found[1]}.{found[2]}" if found else ""


def apt_install(*packages):
    missing = [p for p in packages if "ok installed" not in subprocess.run(
        ["dpkg-query", "-W", "-f=${Status}", p], capture_output=True, text=True).stdout]
    if not missing:
        return
    say(f"installing Debian packages: {' '.join(missing)}")
    # Runs at once (two clones, both architectures' harnesses) take turns:
    # apt-get gives up at once on a list or dpkg lock that another one holds.
    APT_LOCK.parent.mkdir(parents=True, exist_ok=True)
    with open(APT_LOCK, "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        subprocess.run(["apt-get", "update", "-qq"], check=True)
        subprocess.run(["apt-get", "install", "-y", "-qq", "--no-install-recommends",
                        "-o", "DPkg::Lock::Timeout=600", *missing], check=True,
                       stdout=subprocess.DEVNULL, env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"})


def debian_depends(control):
    """The python3-* names from the Depends field of Odoo's own Debian package
    (the field's lines up to the next field, comments left out)."""
    names, inside = set(), False
    for line in control.splitlines():
        if line.startswith("Depends:"):
            inside = True
        elif inside and re.match(r"[A-Z]", line):
            break
        if inside and not line.startswith("#"):
            names.update(re.findall(r"python3-[a-z0-9.-]+", line))
    return sorted(names)


def venv_stamp(requirements, version):
    """What a venv was made from: Odoo's requirements, ours, the base Python."""
    digest = hashlib.sha256(requirements + f"{VENV_EXTRA}\n".encode()).hexdigest()[:16]
    return f"{digest}-{version}"


@contextlib.contextmanager
def locked(path):
    """PATH.lock held: one caller at a time, the next waits."""
    fd = os.open(f"{path}.lock", os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o644)
    try:
        fcntl.flock(fd, fcntl.LOCK_EX)
        yield
    finally:
        os.close(fd)


def is_ready(folder, stamp):
    ready = pathlib.Path(folder) / ".ready"
    return ready.is_file() and ready.read_text().strip() == stamp


def made_once(target, stamp, make):
    """The folder TARGET, made by MAKE(folder, target) unless TARGET/.ready
    holds STAMP. One maker at a time (a lock beside it): a second caller waits,
    then finds the first's. MAKE fills a folder beside TARGET, which takes
    TARGET's place only when complete, so that a making cut short leaves
    nothing that looks ready, and nobody meets a folder being made."""
    target = pathlib.Path(target)
    target.parent.mkdir(parents=True, exist_ok=True)
    with locked(target):
        if is_ready(target, stamp):
            return False
        prefix = f".{target.name}.partial-"
        for left in target.parent.glob(prefix + "*"):
            shutil.rmtree(left, ignore_errors=True)  # what a maker that was killed left
        partial = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=target.parent))
        try:
            partial.chmod(0o755)
            make(partial, target)
            (partial / ".ready").write_text(stamp + "\n")
            if target.exists() or target.is_symlink():
                old = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=target.parent))
                target.rename(old / "old")
            partial.rename(target)
        finally:
            for left in target.parent.glob(prefix + "*"):
                shutil.rmtree(left, ignore_errors=True)
    return True


def make_venv(folder, final, base, requirements):
    """A venv in FOLDER with Odoo's REQUIREMENTS and ours, to be used at FINAL."""
    subprocess.run([base, "-m", "venv", "--prompt", final.name, folder], check=True)
    pip = [folder / "bin" / "python", "-m", "pip", "install", "-q"]
    subprocess.run([*pip, "--upgrade", "pip<27", "setuptools<81", "wheel"], check=True)
    # cbor2 5.4.2's setup imports pkg_resources and no longer builds; 5.4.6
    # is the nearest release that does.
    fixed = re.sub(rb"^cbor2==5\.4\.2\b", b"cbor2==5.4.6", requirements, flags=re.M)
    if fixed != requirements:
        say("requirements.txt: cbor2 5.4.2 replaced by 5.4.6 (5.4.2 does not build any more)")
    (folder / "requirements.txt").write_bytes(fixed)
    subprocess.run([*pip, "-r", folder / "requirements.txt", VENV_EXTRA], check=True, stdout=sys.stderr)
    # The scripts in bin/ and pyvenv.cfg name the folder they were made in.
    for made in [*(folder / "bin").iterdir(), folder / "pyvenv.cfg"]:
        if made.is_file() and not made.is_symlink():
            text = made.read_bytes()
            if bytes(folder) in text:
                made.write_bytes(text.replace(bytes(folder), bytes(final)))


def odoo_python(src, series):
    """The Python that runs Odoo, made ready."""
    if os.environ.get("ODOO_PYTHON", "venv") == "system":
        # "python3-lxml-html-clean | python3-lxml": Debian 12 has the second only.
        have = [p for p in debian_depends((src / "debian" / "control").read_text())
                if subprocess.run(["apt-cache", "show", p], capture_output=True).returncode == 0]
        # python3-gevent: the prefork server (--workers) starts a gevent worker.
        # python3-websocket: the browser tests talk to Chromium through it.
        apt_install(*have, "python3-setuptools", "python3-pip", "python3-gevent", "python3-websocket")
        return "/usr/bin/python3"
    # Outside the clone, which may sit in a folder the unprivileged user cannot enter.
    venv = pathlib.Path(os.environ.get("ODOO_VENV", f"/var/cache/vq_base_data_cbase/odoo-venv-{series}"))
    base = "/usr/bin/python3.11"
    # Build dependencies of the requirements that have no wheel for this Python.
    apt_install("python3.11-venv", "python3.11-dev", "libldap2-dev", "libsasl2-dev", "libpq-dev", "build-essential")
    requirements = (src / "requirements.txt").read_bytes()
    version = subprocess.run([base, "-c", "import sys; print(sys.version.split()[0])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    stamp = venv_stamp(requirements, version)
    if not is_ready(venv, stamp):
        say(f"making {venv} from {src}/requirements.txt (or waiting for another run making it)")
    made_once(venv, stamp, lambda folder, final: make_venv(folder, final, base, requirements))
    return str(venv / "bin" / "python")


def pg_bindir():
    def newest():
        found = sorted(pathlib.Path("/usr/lib/postgresql").glob("*/bin"), key=lambda p: int(p.parent.name))
        return found[-1] if found else None
    if newest() is None:
        apt_install("postgresql")
    return newest()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def password():
    return secrets.token_hex(18)


def write_new(path, text, uid):
    """TEXT in a new file PATH (0600) given to UID; refused where anything, a
    link included, already has that name."""
    fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL | os.O_NOFOLLOW, 0o600)
    with os.fdopen(fd, "w") as f:
        os.fchown(fd, uid, -1)
        f.write(text)


def copy_own_file(src, dst, uid, dir_fd=None):
    """Copies SRC (in the folder DIR_FD), a file of UID's, to DST: a regular
    file only, never through a link (nor a hard link to somebody else's file).
    Whether it copied."""
    try:
        fd = os.open(src, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK, dir_fd=dir_fd)
    except OSError:
        return False
    info = os.fstat(fd)
    if not stat.S_ISREG(info.st_mode) or info.st_uid != uid or info.st_nlink != 1:
        os.close(fd)
        return False
    with os.fdopen(fd, "rb") as f:
        with open(dst, "wb") as out:
            shutil.copyfileobj(f, out)
    return True


class Host:
    """One run: the cluster, the folders, Odoo's configuration and commands.

    Three folders in one of root's (TOP), where nobody else can rename or
    replace them, as the owner of a folder in /tmp could. WORK belongs to the
    Odoo user (PostgreSQL's data, Odoo's files). SAFE is root's alone: what root
    runs, reads to decide or hands on (commands, logs, the DSN, the exported
    template). SHARED is root's and readable by all: what Odoo reads (its
    configuration, the addons, pip-installed folders), made in SAFE and moved
    over when complete. Root writes nothing into WORK once it is the Odoo
    user's, and takes files from it only through copy_own_file."""

    def __init__(self, src):
        self.src = src
        self.series = series_of(src)
        if self.series not in SERIES:
            raise Failed(f"Odoo {self.series or '(no version_info)'}: only {', '.join(SERIES)} are supported")
        self.major = int(self.series.split(".")[0])
        self.user = os.environ.get("ODOO_USER", "vq-odoo")
        self.workers = int(os.environ.get("ODOO_WORKERS", "0"))
        self.limit = int(os.environ.get("ODOO_TIMEOUT", "1200"))
        self.arch = os.uname().machine
        self.log_dir = pathlib.Path(os.environ.get("ODOO_LOG_DIR", pathlib.Path.cwd() / "build" / "odoo-logs"))
        self.top = self.work = self.safe = self.shared = None
        self.site = None  # a folder on Odoo's PYTHONPATH
        self.py = None

    def prepare(self):
        self.py = odoo_python(self.src, self.series)
        try:
            self.uid = pwd.getpwnam(self.user).pw_uid
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--shell", "/usr/sbin/nologin", self.user],
                           check=True)
            self.uid = pwd.getpwnam(self.user).pw_uid
        if subprocess.run(self.as_user("test", "-r", f"{self.src}/odoo-bin", "-a", "-x", self.py)).returncode:
            raise Failed(f"{self.user} cannot read {self.src}/odoo-bin or run {self.py}: "
                         "both must be readable by other users")

    def as_user(self, *argv):
        return ["runuser", "-u", self.user, "--", *argv]

    # The cluster and the folders.

    def start_cluster(self):
        """A cluster in WORK/pg, superuser "odoo" with a random password."""
        self.pg_bin = pg_bindir()
        self.top = pathlib.Path(tempfile.mkdtemp(prefix="vq-odoo.", dir="/tmp"))
        self.top.chmod(0o711)
        self.safe, self.shared, self.work = self.top / "root", self.top / "shared", self.top / "work"
        self.safe.mkdir(mode=0o700)
        self.shared.mkdir()
        self.shared.chmod(0o755)
        self.work.mkdir(mode=0o700)
        self.conf = self.shared / "odoo.conf"
        self.db_password, self.admin_password = password(), password()
        # Written while the folder is still root's: no link of the Odoo user's
        # can be there in its place.
        pwfile = self.work / "pwfile"
        write_new(pwfile, self.db_password + "\n", self.uid)
        os.chown(self.work, self.uid, -1)
        with open(self.safe / "initdb.log", "wb") as log:
            if run(self.as_user(f"{self.pg_bin}/initdb", "-D", f"{self.work}/pg", "-U", "odoo",
                                f"--pwfile={pwfile}", "--auth=scram-sha-256", "-E", "UTF8", "--locale=C.UTF-8"),
                   self.limit, cwd=self.work, stdout=log, stderr=subprocess.STDOUT):
                tail(self.safe / "initdb.log", 40)
                raise Failed("initdb failed")
        self.pg_port = free_port()
        # Loopback only, socket in the work folder; mmap shared memory works
        # where /dev/shm is not mounted (the 32-bit root).
        options = (f"-c listen_addresses=127.0.0.1 -p {self.pg_port} -k {self.work}"
                   " -c dynamic_shared_memory_type=mmap -c fsync=off")
        if run(self.pg_ctl("-l", f"{self.work}/pg.log", "-w", "-o", options, "start"), self.limit,
               cwd=self.work, stdout=subprocess.DEVNULL):
            self.copy_pg_log(self.safe)
            tail(self.safe / "pg.log", 40)
            raise Failed("PostgreSQL did not start")
        version = subprocess.run([f"{self.pg_bin}/postgres", "--version"], capture_output=True, text=True).stdout
        say(f"PostgreSQL {version.split()[2]} on 127.0.0.1:{self.pg_port}")

    def pg_ctl(self, *args):
        # Run in WORK: PostgreSQL's tools complain of a folder they cannot enter.
        return self.as_user(f"{self.pg_bin}/pg_ctl", "-D", f"{self.work}/pg", *args)

    def copy_pg_log(self, folder):
        """PostgreSQL's own log is the Odoo user's."""
        return copy_own_file(self.work / "pg.log", folder / "pg.log", self.uid)

    def publish(self, prefix, fill):
        """A new folder of SHARED (its name beginning with PREFIX) that the Odoo
        user can read and not change. FILL(folder) fills it in SAFE, which no
        other user can enter, so that its modes are set before anyone else can
        reach it (and chmod meets no link planted in a folder being walked)."""
        folder = pathlib.Path(tempfile.mkdtemp(prefix=prefix, dir=self.safe))
        fill(folder)
        # a=rX also drops set-id bits that a copy made by root would carry.
        subprocess.run(["chmod", "-R", "a=rX,u+w", folder], check=True)
        return folder.rename(self.shared / folder.name)

    def stage(self, folder):
        """A copy of the addons FOLDER that the Odoo user can read wherever the
        clone lies."""
        return self.publish("addons.", lambda copy: shutil.copytree(folder, copy, dirs_exist_ok=True, symlinks=True))

    def odoo_addons(self):
        """Odoo's own addons folders; a tree whose top-level addons/ holds no
        addon (some 19.0 trees) leaves it out, which Odoo would skip with a warning."""
        paths = [self.src / "odoo" / "addons"]
        if any((self.src / "addons").glob("*/__manifest__.py")):
            paths.append(self.src / "addons")
        return paths

    def write_config(self, addons_path):
        """Odoo's configuration, readable by the Odoo user only."""
        self.http_port = free_port()
        self.conf.unlink(missing_ok=True)
        text = f"""[options]
db_host = 127.0.0.1
db_port = {self.pg_port}
db_user = odoo
db_password = {self.db_password}
admin_passwd = {self.admin_password}
list_db = False
data_dir = {self.work}/data
addons_path = {",".join(map(str, addons_path))}
http_interface = 127.0.0.1
http_port = {self.http_port}
gevent_port = {free_port()}
workers = {self.workers}
max_cron_threads = 0
without_demo = {"True" if self.major >= 19 else "all"}
screenshots = {self.work}/shots
"""
        write_new(self.conf, text, self.uid)

    def pip_target(self, wheel):
        self.site = self.publish("site.", lambda site: subprocess.run(
            [self.py, "-m", "pip", "install", "-q", "--no-deps", "--target", site, wheel],
            check=True, stdout=sys.stderr))

    def install_layout(self, n, layout):
        """Odoo's addons path for one layout; sets the folder on Odoo's PYTHONPATH."""
        self.site = None
        if layout.is_file() and layout.suffix == ".whl":
            # The addon wheel as an Odoo shop installs it: found through
            # odoo.addons' extended __path__, not through addons_path. --no-deps:
            # this Odoo runs from its tree and is no distribution that pip could see.
            self.pip_target(layout)
            say(f"Odoo {self.series}: addon wheel {layout.name} pip-installed, addons_path holds Odoo's own only")
            return self.odoo_addons()
        paths = [*self.odoo_addons(), self.stage(layout)]
        if not any((layout / "vq_base_data").glob("vq_base_data_cbase*.so")):
            # No binary in the addon: the module comes pip-installed.
            wheel = os.environ.get("VQ_WHEEL")
            if not wheel:
                raise Failed(f"{layout} has no binary in the addon and VQ_WHEEL names no wheel")
            self.pip_target(wheel)
            say(f"Odoo {self.series}: vq_base_data_cbase pip-installed from {os.path.basename(wheel)}")
        return paths

    # Odoo's commands.

    def odoo_argv(self, *args, words=()):
        """The command that runs odoo-bin as the Odoo user with this run's
        configuration. WORDS (such as "i18n", "export") come before it."""
        env = ["PYTHONDONTWRITEBYTECODE=1", f"HOME={self.work}"]
        if self.site:
            env.append(f"PYTHONPATH={self.site}")
        return self.as_user("env", "-C", str(self.work), *env, self.py, f"{self.src}/odoo-bin",
                            *words, "-c", str(self.conf), *map(str, args))

    def odoo(self, log, *args, words=(), script=None):
        """Odoo's command, its output in the log LOG (SAFE/LOG), SCRIPT on its
        standard input; its exit status (124 when stopped after the time limit)."""
        with open(self.safe / log, "wb") as out:
            return run(self.odoo_argv(*args, words=words), self.limit,
                       input=None if script is None else script.encode(),
                       stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)

    def odoo_or_fail(self, log, *args, words=(), script=None, what):
        status = self.odoo(log, *args, words=words, script=script)
        if status:
            tail(self.safe / log, 40)
            raise Failed(f"{what} (exit status {status})")

    def random_admin_password(self, db):
        """Odoo's servers, and its runs with tests, serve HTTP to every local
        user: admin gets a random password (on standard input, not in a command
        line), as the database has."""
        self.odoo_or_fail(f"admin-{db}.log", "-d", db, "--no-http", "--log-level=warn", words=("shell",),
                          script=f'env.ref("base.user_admin").password = "{password()}"\nenv.cr.commit()\n',
                          what="could not set admin's password")

    def new_database(self, db):
        """DB with base alone, made without serving HTTP (as runs without
        tests are), whose admin then gets a random password: the run with
        tests that installs the addon serves from its start."""
        self.odoo_or_fail(f"base-{db}.log", "-d", db, "-i", "base", "--no-http", "--stop-after-init",
                          what=f"could not make the database {db}")
        self.random_admin_password(db)

    def checks(self, *args):
        """tools/odoo_checks.py's verdict: (passed, what it printed)."""
        done = subprocess.run([sys.executable, TOOLS / "odoo_checks.py", *map(str, args)],
                              stdout=subprocess.PIPE, text=True)
        return done.returncode == 0, done.stdout.strip()

    def tests_verdict(self, log, status, db, *options, failure):
        """The summary of a run of the addon's tests that exited with STATUS;
        where it failed, the telling lines of its log and FAILURE."""
        passed, summary = self.checks("tests", self.safe / log, db, ADDON_SRC, *options) if not status \
            else (False, "")
        if not passed:
            tail(self.safe / log, 60, only=LOG_PATTERN)
            tail(self.safe / log, 40)
            raise Failed(f"{failure} (exit status {status})")
        return summary

    def export_pot(self, db, dst):
        """Odoo's own export of the addon's terms (a template: no language)."""
        exported = self.work / "export.pot"
        if self.major >= 19:  # 19.0 moved the export into a command of its own
            args, words = ("-d", db, "-o", exported, "vq_base_data"), ("i18n", "export")
        else:
            args, words = ("-d", db, f"--i18n-export={exported}", "--modules=vq_base_data"), ()
        self.odoo_or_fail("export.log", *args, words=words, what="i18n export failed")
        # Odoo (the Odoo user) wrote it: copied as it is, and refused if it is a link.
        if not copy_own_file(exported, dst, self.uid):
            raise Failed("the exported template is not a plain file of the Odoo user's")

    # The commands of odoo-host.

    def test(self, layouts):
        # Odoo's browser tests find Chromium as "chromium"; the Chinese field
        # labels need a CJK font, as a person's desktop has.
        apt_install("chromium", "fonts-wqy-microhei")
        self.start_cluster()
        shots = os.environ.get("ODOO_SHOTS")
        for n, layout in enumerate(layouts, 1):
            self.write_config(self.install_layout(n, layout))
            log, db = f"test-{n}.log", f"vq_test_{n}"
            self.new_database(db)
            say(f"Odoo {self.series}: installing vq_base_data from {layout} with tests enabled")
            # The browser tours are about the web client, which the layouts do
            # not change: they run in the first layout only. The rest runs in each.
            tags, options = "/vq_base_data", []
            if n > 1:
                tags, options = "/vq_base_data,-/vq_base_data:TestWebClient", ["--no-tours"]
            status = self.odoo(log, "-d", db, "-i", "vq_base_data", "--test-enable", "--test-tags", tags,
                               "--stop-after-init", "--log-level=test")
            if shots:
                self.copy_shots(pathlib.Path(shots) / f"{self.series}-{self.arch}")
            summary = self.tests_verdict(log, status, db, *options,
                                         failure=f"Odoo {self.series} with {layout}: tests failed")
            say(f"Odoo {self.series} with {layout}: {summary}")
            for line in (self.safe / log).read_text(errors="replace").splitlines():
                if re.search(r"WARNING .*vq_base_data|not overriding the create method", line):
                    print(f"  log: {line}", file=sys.stderr)
            if n == 1:
                self.export_pot(db, self.safe / "exported.pot")
                passed, _ = self.checks("pot", self.safe / "exported.pot", ADDON_SRC / "i18n" / "vq_base_data.pot")
                if not passed:
                    raise Failed(f"Odoo {self.series}: the addon's translation template is stale")
        if shots:
            say(f"pictures taken by the browser: {shots}/{self.series}-{self.arch}")
        # The last release served 17.0 and 18.0 only. The upgrade is the
        # addon's Python and data, the same on both architectures: it runs on x86_64.
        if self.major < 19 and self.arch == "x86_64":
            self.upgrade_from_release(layouts[0])

    def copy_shots(self, folder):
        """The browser's pictures: the README's, and those Odoo takes of a failed tour."""
        folder.mkdir(parents=True, exist_ok=True)
        # Folder by folder through descriptors: a folder swapped for a link is not followed.
        for _found, _dirs, files, found_fd in os.fwalk(self.work / "shots"):
            for name in files:
                if name.endswith(".png"):
                    copy_own_file(name, folder / name, self.uid, dir_fd=found_fd)

    def upgrade_from_release(self, addons):
        """Installs the release's addon (from git, with this layout's binary)
        into a fresh database, gives it users and a record, upgrades it to the
        addon of ADDONS and runs the upgrade's tests."""
        db = "vq_upgrade"
        archive = subprocess.run(["git", "-C", TOOLS.parent, "archive", f"{RELEASE}:addon", "vq_base_data"],
                                 check=True, capture_output=True).stdout

        def fill(release):
            subprocess.run(["tar", "-x", "-C", release], input=archive, check=True)
            # What the release's `make addon` did for a series: its version, its list tag.
            manifest = release / "vq_base_data" / "__manifest__.py"
            manifest.write_text(re.sub(r'("version": ")([0-9.]+")', rf"\g<1>{self.series}.\g<2>",
                                       manifest.read_text()))
            if self.series != "17.0":
                views = release / "vq_base_data" / "views" / "bill_type_views.xml"
                text = views.read_text().replace("<tree>", "<list>", 1).replace("</tree>", "</list>", 1)
                views.write_text(text.replace(">tree,form<", ">list,form<", 1))
            for binary in (addons / "vq_base_data").glob("vq_base_data_cbase*.so"):
                shutil.copy(binary, release / "vq_base_data")
        release = self.publish("release.", fill)
        self.site = None
        self.write_config([*self.odoo_addons(), release])
        say(f"Odoo {self.series}: installing the release {RELEASE} of vq_base_data")
        self.odoo_or_fail("release.log", "-d", db, "-i", "vq_base_data", "--stop-after-init",
                          what="the release did not install")
        self.odoo_or_fail("release-users.log", "-d", db, "--no-http", words=("shell",), script=RELEASE_USERS,
                          what="could not give the release users and a record")
        self.random_admin_password(db)  # before the upgrade's tests serve
        self.write_config([*self.odoo_addons(), self.stage(addons)])
        say(f"Odoo {self.series}: upgrading the release to vq_base_data from {addons} with the upgrade's tests")
        status = self.odoo("upgrade.log", "-d", db, "-u", "vq_base_data", "--test-enable", "--test-tags",
                           "vq_upgrade", "--stop-after-init", "--log-level=test")
        summary = self.tests_verdict("upgrade.log", status, db, "--upgrade",
                                     failure=f"Odoo {self.series}: the upgrade from the release failed")
        say(f"Odoo {self.series}: {summary}")

    def pot(self, addons, out):
        self.start_cluster()
        self.write_config(self.install_layout(1, addons))
        self.odoo_or_fail("install.log", "-d", "vq_pot", "-i", "vq_base_data", "--stop-after-init",
                          what="install failed")
        self.export_pot("vq_pot", self.safe / "exported.pot")
        out.parent.mkdir(parents=True, exist_ok=True)
        shutil.copy(self.safe / "exported.pot", out)
        say(f"Odoo {self.series}: wrote {out}")

    def serve(self, extra, installs, command):
        """Returns CMD's exit status."""
        paths = self.odoo_addons()
        self.start_cluster()
        paths += [self.stage(pathlib.Path(d)) for d in extra.split(",") if d]
        self.write_config(paths)
        dbs = []
        for db, modules in installs:
            say(f"Odoo {self.series}: installing {modules} into {db}")
            self.odoo_or_fail(f"install-{db}.log", "-d", db, "-i", modules, "--stop-after-init",
                              what="install failed")
            self.random_admin_password(db)
            dbs.append(db)
        # ODOO_SERVERS servers on the same database, each on ports of its own;
        # the command may restart one from its argv file (tools/odoo_chaos.py).
        servers = []
        for n in range(1, int(os.environ.get("ODOO_SERVERS", "1")) + 1):
            port, args = self.http_port, []
            if n > 1:
                port = free_port()
                args = ["--http-port", port, "--gevent-port", free_port()]
            argv = self.odoo_argv(*args)
            argv_file, log = self.safe / f"server-{n}.argv", self.safe / f"server-{n}.log"
            argv_file.write_bytes(b"".join(a.encode() + b"\0" for a in argv))
            with open(log, "ab") as out:
                group = Group(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
            servers.append((group, f"http://127.0.0.1:{port}", log, argv_file))
        for group, url, log, _ in servers:
            self.wait_serving(group, f"{url}/web/login?db={dbs[0]}", log)
        urls = [url for _, url, _, _ in servers]
        say(f"Odoo {self.series} serving {' '.join(dbs)} at {' '.join(urls)} with {self.workers} workers each")
        # The DSN for checks from the database, without a dbname; the password stays in a file.
        dsn = self.safe / "dsn"
        dsn.write_text(f"host=127.0.0.1 port={self.pg_port} user=odoo password={self.db_password}\n")
        env = {**os.environ,
               "ODOO_URL": urls[0], "ODOO_LOG": str(servers[0][2]), "ODOO_URLS": ",".join(urls),
               "ODOO_LOGS": ",".join(str(s[2]) for s in servers),
               "ODOO_SERVER_ARGV": ",".join(str(s[3]) for s in servers),
               "ODOO_SERVER_PIDS": ",".join(str(s[0].pid) for s in servers),
               "ODOO_PGDATA": f"{self.work}/pg", "ODOO_PG_BIN": str(self.pg_bin), "ODOO_PG_LOG": f"{self.work}/pg.log",
               "ODOO_DSN_FILE": str(dsn), "ODOO_WORKERS": str(self.workers), "ODOO_USER": self.user,
               "ODOO_HOME": str(self.work), "ODOO_PY": self.py, "ODOO_BIN": f"{self.src}/odoo-bin",
               "ODOO_CONF": str(self.conf), "ODOO_SRC": str(self.src), "ODOO_SERIES": self.series}
        return run(command, env=env)

    def wait_serving(self, group, url, log):
        for _ in range(READY_S):
            if answers(url):
                return
            if group.wait(1) is not None:
                tail(log, 40)
                raise Failed("Odoo did not start")
        tail(log, 40)
        raise Failed(f"Odoo did not answer within {READY_S} s")

    def cleanup(self):
        """Stops whatever still runs and removes the run's folders, keeping its logs."""
        stop_all()
        if self.work is not None:
            if (self.work / "pg" / "postmaster.pid").exists():
                run(self.pg_ctl("-m", "fast", "-w", "stop"), 120, cwd=self.work, stdout=subprocess.DEVNULL)
            # Whatever else of the Odoo user's still works in this run's folder,
            # where every Odoo command starts: a shell, a server the command
            # restarted, a browser that came up after Odoo had given up on it.
            kill_matching(self.uid, self.work)
            # The logs outlive the run, for a look afterwards; one folder per
            # series and architecture, so that the runs of .ci/run do not
            # overwrite each other.
            logs = self.log_dir / f"{self.series}-{self.arch}"
            shutil.rmtree(logs, ignore_errors=True)
            logs.mkdir(parents=True)
            for log in self.safe.glob("*.log"):
                shutil.copy(log, logs)
            self.copy_pg_log(logs)
        if self.top is not None:
            # shutil.rmtree works through descriptors and follows no link.
            shutil.rmtree(self.top, ignore_errors=True)


def main(argv):
    usage = __doc__.split("\nPython for Odoo")[0]
    if len(argv) == 2 and argv[0] == "series":
        print(series_of(argv[1]))
        return 0
    if len(argv) == 2 and argv[0] == "python":
        src = pathlib.Path(argv[1]).resolve()
        print(odoo_python(src, Host(src).series))
        return 0
    if len(argv) < 3:
        print(usage, file=sys.stderr)
        return 2
    command, src, args = argv[0], pathlib.Path(argv[1]).resolve(), argv[2:]
    if command == "serve":
        cut = args.index("--") if "--" in args else len(args)
        installs = [a.split("=", 1) for a in args[1:cut]]
        if cut >= len(args) - 1:
            raise Failed("serve: no command after --")
        if not installs or any(len(i) != 2 or not all(i) for i in installs):
            raise Failed("serve: give each database as DB=MODULES, after ADDONS_DIRS and before --")
        work = lambda host: host.serve(args[0], installs, args[cut + 1:])
    elif command == "test":
        work = lambda host: host.test([pathlib.Path(a) for a in args])
    elif command == "pot" and len(args) == 2:
        work = lambda host: host.pot(pathlib.Path(args[0]), pathlib.Path(args[1]))
    else:
        print(usage, file=sys.stderr)
        return 2
    if os.geteuid() != 0:
        raise Failed("needs root: it installs packages and runs PostgreSQL and Odoo as an unprivileged user")
    host = Host(src)
    interruptible()
    try:
        host.prepare()
        return work(host) or 0
    finally:
        uninterruptible()
        host.cleanup()


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except Failed as failure:
        say(str(failure))
        sys.exit(1)
    except Interrupted as interrupt:
        say(f"stopped by {interrupt}")
        sys.exit(128 + interrupt.signum)
