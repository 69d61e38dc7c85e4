"""What the Odoo harness, running as root, writes where the Odoo user can
reach, takes from that user's folder and from Odoo's tree, and the venv it
makes once for all runs."""
import http.server
import os
import pathlib
import re
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

import pytest

from conftest import ROOT

from harness import cli, rpc
from harness.odoo_host import cluster, commands, python, removal, report, tree
from harness.odoo_host.cluster import Cluster
from harness.odoo_host.folders import Folders, copy_own_file, write_new
from harness.odoo_host.made import made_once
from harness.odoo_host.user import OdooUser
from tools import pythons


@pytest.fixture
def secret(tmp_path):
    path = tmp_path / "secret"
    path.write_text("root's secret\n")
    return path


@pytest.mark.parametrize("make", [
    pytest.param(lambda src, secret: src.symlink_to(secret), id="symbolic link"),
    pytest.param(lambda src, secret: os.link(secret, src), id="hard link"),
    pytest.param(lambda src, secret: os.mkfifo(src), id="named pipe"),
    pytest.param(lambda src, secret: src.mkdir(), id="folder"),
])
def test_copy_refuses_what_is_not_a_plain_file(tmp_path, secret, make):
    src, dst = tmp_path / "pg.log", tmp_path / "copy"
    make(src, secret)
    assert not copy_own_file(src, dst, os.getuid())
    assert not dst.exists()


# The Odoo user's uid: another user's where the tests run as root.
ODOO_UID = 65534 if os.geteuid() == 0 else os.getuid()


@pytest.fixture
def run_folders(tmp_path, monkeypatch):
    """The run's folders, for the Odoo user ODOO_UID, lying in TMP_PATH."""
    mkdtemp = tempfile.mkdtemp
    monkeypatch.setattr(tempfile, "mkdtemp", lambda prefix=None, dir=None: mkdtemp(
        prefix=prefix, dir=tmp_path if dir == "/tmp" else dir))
    return Folders(ODOO_UID)


class Stop(Exception):
    pass


@pytest.mark.parametrize("planted", [False, True], ids=["as made", "link planted once the folder is handed over"])
def test_the_database_password_goes_through_no_link(monkeypatch, run_folders, secret, planted):
    """The moment the work folder becomes the Odoo user's, that user puts a
    link to a file of root's where the password file goes: root must neither
    write the password into that file nor give it away."""
    chown = os.chown

    def chown_then_plant(path, uid, gid, **kwargs):
        chown(path, uid, gid, **kwargs)
        if planted and pathlib.Path(path) == run_folders.work:
            (run_folders.work / "pwfile").unlink(missing_ok=True)
            (run_folders.work / "pwfile").symlink_to(secret)

    def initdb(argv, *args, **kwargs):
        raise Stop

    monkeypatch.setattr(os, "chown", chown_then_plant)
    monkeypatch.setattr(cluster, "pg_bindir", lambda: pathlib.Path("/nonexistent"))
    monkeypatch.setattr(cluster, "run", initdb)
    pg = Cluster(run_folders, OdooUser(), 60)
    with pytest.raises(Stop):
        pg.start()
    assert secret.read_text() == "root's secret\n"
    assert secret.stat().st_uid == os.getuid()
    pwfile = (run_folders.work / "pwfile").lstat()
    if not planted:
        assert (run_folders.work / "pwfile").read_text() == pg.password + "\n"
        assert (pwfile.st_uid, stat.S_IMODE(pwfile.st_mode)) == (ODOO_UID, 0o600)


def test_a_new_file_of_the_odoo_user_refuses_a_name_taken(tmp_path, secret):
    (tmp_path / "link").symlink_to(secret)
    (tmp_path / "dangling").symlink_to(tmp_path / "nothing")
    for name in ("link", "dangling"):
        with pytest.raises(FileExistsError):
            write_new(tmp_path / name, "password\n", ODOO_UID)
    assert secret.read_text() == "root's secret\n"
    assert not (tmp_path / "nothing").exists()


def test_staged_addons_are_readable_by_all_and_writable_by_root_alone(run_folders, tmp_path, secret):
    """Whatever modes the clone has: a folder others may write would let the
    Odoo user plant what root's chmod then follows, a set-id file copied by
    root would run as root."""
    run_folders.safe, run_folders.shared = tmp_path / "root", tmp_path / "shared"
    run_folders.safe.mkdir(mode=0o700)
    run_folders.shared.mkdir(mode=0o755)
    addons = tmp_path / "addons"
    (addons / "vq_base_data" / "data").mkdir(parents=True)
    (addons / "vq_base_data" / "data").chmod(0o777)
    (addons / "vq_base_data" / "__manifest__.py").write_text("{}\n")
    (addons / "vq_base_data" / "tool").write_text("#!/bin/sh\n")
    (addons / "vq_base_data" / "tool").chmod(0o4755)
    (addons / "vq_base_data" / "secret").symlink_to(secret)
    secret.chmod(0o600)
    staged = run_folders.stage(addons)
    assert staged.parent == run_folders.shared
    modes = {path.relative_to(staged).as_posix(): stat.S_IMODE(path.lstat().st_mode)
             for path in [staged, *staged.rglob("*")] if not path.is_symlink()}
    assert modes == {".": 0o755, "vq_base_data": 0o755, "vq_base_data/data": 0o755,
                     "vq_base_data/__manifest__.py": 0o644, "vq_base_data/tool": 0o755}
    assert (staged / "vq_base_data" / "secret").is_symlink()
    assert stat.S_IMODE(secret.stat().st_mode) == 0o600


def test_copy_takes_a_plain_file_of_that_user_only(tmp_path):
    src, dst = tmp_path / "pg.log", tmp_path / "copy"
    src.write_text("a log\n")
    assert not copy_own_file(src, dst, os.getuid() + 1)
    assert not dst.exists()
    assert copy_own_file(src, dst, os.getuid())
    assert dst.read_text() == "a log\n"
    assert not copy_own_file(tmp_path / "missing", dst, os.getuid())


CONTROL = """\
Source: odoo
Build-Depends: python3-docutils,
               python3-lxml,

Package: odoo
Depends:
 ${misc:Depends},
 python3-babel,
# python3-commented-out,
 python3-lxml-html-clean | python3-lxml,
 python3-zeep
Conflicts: python3-old-odoo
Description: not a field of packages
 python3-in-description
"""


def test_debian_depends_reads_the_depends_field_only():
    assert tree.debian_depends(CONTROL) == [
        "python3-babel", "python3-lxml", "python3-lxml-html-clean", "python3-zeep"]


class Answer(http.server.BaseHTTPRequestHandler):
    """/loop redirects to itself (Odoo's login page with several databases
    and no session cookie), /down is a 503."""

    def do_GET(self):
        if self.path.startswith("/loop"):
            self.send_response(302)
            self.send_header("Location", self.path)
        else:
            self.send_response(503)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.parametrize("path, ready", [("/loop?db=a", True), ("/down", False)])
def test_a_server_answers_unless_it_fails(server, path, ready):
    assert rpc.answers(server + path) is ready


def test_nothing_listening_does_not_answer():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    assert not rpc.answers(f"http://127.0.0.1:{port}/web/login")


# A maker of a folder through made_once: MAKE writes half of it, waits, writes
# the rest. Prints whether it made the folder.
MAKER = textwrap.dedent("""
    import pathlib, sys, time
    from harness.odoo_host.made import made_once
    target, log, wait = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2]), float(sys.argv[3])
    def make(folder, final):
        with open(log, "a") as f:
            f.write("start\\n")
        (folder / "half").write_text("made\\n")
        time.sleep(wait)
        (folder / "whole").write_text("made\\n")
    print(made_once(target, "stamp-1", make))
""")


def maker(target, log, wait):
    return subprocess.Popen([sys.executable, "-c", MAKER, str(target), str(log), str(wait)], cwd=ROOT,
                            stdout=subprocess.PIPE, text=True)


def test_two_runs_at_once_make_the_folder_once(tmp_path):
    target, log = tmp_path / "venv", tmp_path / "log"
    first, second = maker(target, log, 2), maker(target, log, 2)
    outputs = sorted(proc.communicate(timeout=60)[0].strip() for proc in (first, second))
    assert (first.returncode, second.returncode) == (0, 0)
    # One made it; the other waited for it and found it ready.
    assert outputs == ["False", "True"]
    assert log.read_text() == "start\n"
    assert sorted(p.name for p in target.iterdir()) == [".ready", "half", "whole"]
    assert (target / ".ready").read_text() == "stamp-1\n"
    assert stat.S_IMODE(target.stat().st_mode) == 0o755  # the Odoo user runs it
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log", "venv", "venv.lock"]


def test_a_making_cut_short_leaves_nothing_that_looks_ready(tmp_path):
    target, log = tmp_path / "venv", tmp_path / "log"
    proc = maker(target, log, 300)
    deadline = time.monotonic() + 30
    while not (log.exists() and log.read_text()) and time.monotonic() < deadline:
        time.sleep(0.05)
    proc.send_signal(signal.SIGKILL)
    proc.wait()
    assert not target.exists()
    made = []
    assert made_once(target, "stamp-1", lambda folder, final: made.append(final))
    assert made == [target] and (target / ".ready").read_text() == "stamp-1\n"
    # The half-made folder went with the next making.
    assert sorted(p.name for p in tmp_path.iterdir()) == ["log", "venv", "venv.lock"]


def test_a_folder_made_from_other_inputs_is_replaced_only_once_the_new_one_is_whole(tmp_path):
    target = tmp_path / "venv"
    target.mkdir()
    (target / "old").write_text("old\n")
    (target / ".ready").write_text("stamp-0\n")

    def fails(folder, final):
        (folder / "half").write_text("made\n")
        raise Stop

    with pytest.raises(Stop):
        made_once(target, "stamp-1", fails)
    assert sorted(p.name for p in target.iterdir()) == [".ready", "old"]
    assert made_once(target, "stamp-1", lambda folder, final: (folder / "new").write_text("new\n"))
    assert sorted(p.name for p in target.iterdir()) == [".ready", "new"]
    assert not made_once(target, "stamp-1", fails)
    assert sorted(p.name for p in tmp_path.iterdir()) == ["venv", "venv.lock"]


REQUIREMENTS = b"""\
cbor2==5.4.2 ; python_version < '3.12'
cbor2==5.6.2 ; python_version >= '3.12'
gevent==21.8.0 ; sys_platform != 'win32' and python_version == '3.10'  # (Jammy)
gevent==22.10.2; python_version > '3.10'
gevent==21.8.01
greenlet==1.1.2
"""


def test_pins_that_no_longer_build_are_moved_to_the_nearest_that_does():
    fixed, said = python.fix_pins(REQUIREMENTS)
    assert fixed.decode().splitlines() == [
        "cbor2==5.4.6 ; python_version < '3.12'",
        "cbor2==5.6.2 ; python_version >= '3.12'",
        "gevent==21.12.0 ; sys_platform != 'win32' and python_version == '3.10'  # (Jammy)",
        "gevent==22.10.2; python_version > '3.10'",
        "gevent==21.8.01",  # another release: not ours to change
        "greenlet==1.1.2",
    ]
    # Each change said with the Pythons that its marker names.
    assert [line.split(":")[0] for line in said] == [
        "cbor2 5.4.2 replaced by 5.4.6 (python_version < '3.12')",
        "gevent 21.8.0 replaced by 21.12.0 (sys_platform != 'win32' and python_version == '3.10')",
    ]
    assert python.fix_pins(b"gevent==22.10.2\n") == (b"gevent==22.10.2\n", [])


def test_the_readmes_pin_fixes_are_the_harness_own(tmp_path):
    """The administrator's guide's sed over Odoo's requirements gives what fix_pins gives."""
    readme = (ROOT / "docs" / "administrators.md").read_text().splitlines()
    command = [line.strip() for line in readme if line.strip().startswith("sed -E 's/^cbor2==")]
    assert len(command) == 1, command
    (tmp_path / "requirements.txt").write_bytes(REQUIREMENTS)
    done = subprocess.run(command[0].replace("/path/to/odoo/requirements.txt", "requirements.txt")
                          .replace("/tmp/odoo-requirements.txt", "fixed.txt"),
                          shell=True, cwd=tmp_path, capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    assert (tmp_path / "fixed.txt").read_bytes() == python.fix_pins(REQUIREMENTS)[0]


def test_the_readmes_removal_deletes_the_card_as_the_harness_does():
    """The shell script of the administrator's guide's last removal step is the one that
    harness/odoo_host/removal.py runs against Odoo."""
    readme = (ROOT / "docs" / "administrators.md").read_text()
    script = re.search(r"<<'EOF'\n(.*?)^ *EOF$", readme, re.S | re.M)
    assert script, "no shell script in docs/administrators.md"
    assert textwrap.dedent(script[1]) == removal.DELETE_CARD


@pytest.mark.parametrize("run", pythons.RUNS, ids=lambda r: f"{r.series}-py{r.version}-{r.arch}")
def test_each_odoo_run_is_a_python_that_its_series_runs_on_and_that_is_built(run):
    assert run.version in pythons.ODOO_SERIES[run.series]
    assert (run.version, run.arch, run.root) in {(p.version, p.arch, p.root) for p in pythons.TABLE}
    assert run.packages in ("venv", "system")
    assert re.search(rf"^{re.escape(run.goal)}:", (ROOT / "Makefile").read_text(), re.M), run.goal
    assert pythons.odoo_run(run.series, run.version, run.arch) is run


@pytest.mark.parametrize("arch, series, versions", [
    ("x86_64", "17.0", ["3.10", "3.11"]),
    ("x86_64", "19.0", ["3.10", "3.11", "3.12", "3.13"]),
    ("i686", "18.0", ["3.11"]),
    ("i686", "19.0", ["3.11", "3.13"]),
])
def test_an_addon_carries_one_build_of_each_python_from_a_folder_of_its_own(arch, series, versions):
    # Debian 13's 3.13 on x86_64 is tested on pyenv's build, which it does not duplicate.
    assert [p.version for p in pythons.of_series(series, arch)] == versions
    folders = [pythons.built(v, arch).build_dir for v in versions]
    assert len(set(folders)) == len(folders)
    assert pythons.built("3.13", "x86_64").build_dir == "build-3.13"


def test_a_python_without_a_run_of_its_series_is_refused():
    with pytest.raises(pythons.Missing, match="no Odoo 17.0 run on CPython 3.12"):
        pythons.odoo_run("17.0", "3.12", "x86_64")


class Ran:
    """Odoo's shell as check_python runs it: what it prints in its log."""

    def __init__(self, safe, printed):
        self.safe, self.printed = safe, printed

    def __call__(self, log, *args, **kwargs):
        (self.safe / log).write_text(f"2026-12-19 INFO ? odoo: Odoo version 17.0\n{self.printed}\n")


@pytest.mark.parametrize("printed, asked, error", [
    ("vq-python: 3.10.13 /v/bin/python /c/python-3.10.13 17.0", "3.10", None),
    ("vq-python: 3.11.2 /v/bin/python /usr 17.0", "3.10", "runs on CPython 3.11.2, not on 3.10"),
    ("vq-python: 3.1.0 /v/bin/python /p 17.0", "3.10", "runs on CPython 3.1.0, not on 3.10"),
    ("Traceback (most recent call last):", "3.10", "did not say which Python"),
])
def test_odoo_must_run_on_the_python_asked_for(tmp_path, printed, asked, error):
    odoo = commands.Odoo.__new__(commands.Odoo)
    odoo.title, odoo.folders = "Odoo 17.0", Folders(ODOO_UID)
    odoo.folders.safe = tmp_path
    odoo.python = types.SimpleNamespace(version=asked)
    odoo.run_or_fail = Ran(tmp_path, printed)
    if error is None:
        odoo.check_python()
    else:
        with pytest.raises(report.Failed, match=error):
            odoo.check_python()


def test_a_copy_of_a_pyenv_build_runs_from_its_own_folder(tmp_path):
    """A pyenv build finds its libpython through /root, which the Odoo user
    cannot enter: the copy must need nothing of the build's folder."""
    if shutil.which("patchelf") is None:
        pytest.skip("no patchelf")
    try:
        exe = pythons.interpreter("3.12")
    except pythons.Missing as missing:
        pytest.skip(str(missing))
    build = pathlib.Path(exe).resolve().parent.parent
    partial, final = tmp_path / "partial", tmp_path / "python"
    python.copy_build(build, partial, final, "3.12")
    partial.rename(final)
    ran = subprocess.run([final / "bin" / "python3.12", "-c", "import sys, sysconfig, ssl, sqlite3; "
                          "print(sys.prefix, sysconfig.get_config_var('LIBDIR'), sysconfig.get_config_var('LDSHARED'))"],
                         capture_output=True, text=True, check=True).stdout.split()
    assert ran[:2] == [str(final), f"{final}/lib"]
    assert str(build) not in " ".join(ran)
    for binary in [final / "bin" / "python3.12", *(final / "lib" / "python3.12" / "lib-dynload").glob("*.so")]:
        rpath = subprocess.run(["patchelf", "--print-rpath", binary], capture_output=True, text=True).stdout
        assert str(build) not in rpath, binary
    assert f"{final}/bin/../lib/libpython3.12" in subprocess.run(["ldd", final / "bin" / "python3.12"],
                                                                 capture_output=True, text=True).stdout


def test_a_run_writing_the_logs_of_a_running_one_is_refused_until_it_ends(tmp_path):
    def run_of(label):
        run = cli.Run.__new__(cli.Run)
        run.log_dir, run.label = tmp_path / "logs", label
        run.tree, run.python = types.SimpleNamespace(series="17.0"), types.SimpleNamespace(version="3.11")
        return run

    first = run_of("17.0-py3.11-x86_64")
    first.claim_logs()
    run_of("17.0-py3.10-x86_64").claim_logs()
    with pytest.raises(report.Failed, match="another run writes its logs to .*/17.0-py3.11-x86_64 now"):
        run_of("17.0-py3.11-x86_64").claim_logs()
    first.logs_lock.close()
    run_of("17.0-py3.11-x86_64").claim_logs()
