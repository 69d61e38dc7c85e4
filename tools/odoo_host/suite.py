"""The addon's tests and tours in Odoo (test), the upgrade from the release
that shops run, the removal (removal.py), and the translation template (pot)."""
import os
import pathlib
import re
import shutil
import subprocess
import sys

import pythons

from . import removal
from .debian import apt_install
from .report import Failed, say, tail

TOOLS = pathlib.Path(__file__).resolve().parent.parent
# The tours and the committed template, as this run's addon source has them.
ADDON_SRC = TOOLS.parent / "addon" / "vq_base_data"
# The release that shops run: an upgrade from it to this addon must change
# nobody's access and keep the records and the numbering.
RELEASE = "4b975ff"
# The database with base alone that each database of a run is copied from.
BASE_DB = "vq_base"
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


def checks(*args):
    """tools/odoo_checks.py's verdict: (passed, what it printed)."""
    done = subprocess.run([sys.executable, TOOLS / "odoo_checks.py", *map(str, args)],
                          stdout=subprocess.PIPE, text=True)
    return done.returncode == 0, done.stdout.strip()


def tests_verdict(odoo, log, status, db, *options, failure):
    """The summary of a run of the addon's tests that exited with STATUS;
    where it failed, the telling lines of its log and FAILURE."""
    path = odoo.folders.safe / log
    passed, summary = checks("tests", path, db, ADDON_SRC, *options) if not status else (False, "")
    if not passed:
        tail(path, 60, only=LOG_PATTERN)
        tail(path, 40)
        raise Failed(f"{failure} (exit status {status})")
    return summary


def copy_shots(odoo, folder):
    """The browser's pictures: the README's, and those Odoo takes of a failed tour."""
    folder.mkdir(parents=True, exist_ok=True)
    # Folder by folder through descriptors: a folder swapped for a link is not followed.
    for _found, _dirs, files, found_fd in os.fwalk(odoo.folders.work / "shots"):
        for name in files:
            if name.endswith(".png"):
                odoo.folders.take(name, folder / name, dir_fd=found_fd)


def test(odoo, layouts, label):
    """The addon's tests from each of LAYOUTS, the tours in the first."""
    # Odoo's browser tests find Chromium as "chromium"; the Chinese field
    # labels need a CJK font, as a person's desktop has.
    apt_install("chromium", "fonts-wqy-microhei")
    odoo.cluster.start()
    shots = os.environ.get("ODOO_SHOTS")
    for n, layout in enumerate(layouts, 1):
        odoo.write_config(odoo.install_layout(layout))
        if n == 1:
            odoo.check_python()
            # Base alone, once: each layout's database is a copy of it.
            odoo.new_database(BASE_DB)
        log, db = f"test-{n}.log", f"vq_test_{n}"
        odoo.copy_database(BASE_DB, db)
        say(f"{odoo.title}: installing vq_base_data from {layout} with tests enabled")
        # The browser tours and the remote calls are about Odoo's web client
        # and routes, which the layouts do not change: they run in the first
        # layout only. Without them a run also skips Odoo's generation of
        # every asset bundle, a third of a layout's time. The rest runs in each.
        tags, options = "/vq_base_data", []
        if n > 1:
            tags, options = "/vq_base_data,-/vq_base_data:TestWebClient,-/vq_base_data:TestRemoteCalls", ["--no-http"]
        status = odoo.run(log, "-d", db, "-i", "vq_base_data", "--test-enable", "--test-tags", tags,
                          "--stop-after-init", "--log-level=test")
        if shots:
            copy_shots(odoo, pathlib.Path(shots) / label)
        summary = tests_verdict(odoo, log, status, db, *options,
                                failure=f"{odoo.title} with {layout}: tests failed")
        say(f"{odoo.title} with {layout}: {summary}")
        for line in (odoo.folders.safe / log).read_text(errors="replace").splitlines():
            if re.search(r"WARNING .*vq_base_data|not overriding the create method", line):
                print(f"  log: {line}", file=sys.stderr)
        if n == 1:
            odoo.export_pot(db, odoo.folders.safe / "exported.pot")
            passed, _ = checks("pot", odoo.folders.safe / "exported.pot", ADDON_SRC / "i18n" / "vq_base_data.pot")
            if not passed:
                raise Failed(f"{odoo.title}: the addon's translation template is stale")
    if shots:
        say(f"pictures taken by the browser: {shots}/{label}")
    # The last release served 17.0 and 18.0 only. The upgrade is the addon's
    # Python and data, the same on both architectures and every Python: it
    # runs on x86_64 with the Python the addon ships for.
    if os.uname().machine == "x86_64" and odoo.python.version == pythons.DEFAULT:
        if odoo.major < 19:
            wheel = next((layout for layout in layouts if layout.suffix == ".whl"), None)
            upgrade_from_release(odoo, layouts[0], wheel)
        # The removal is Odoo's records of its modules, the same everywhere too.
        removal.removal(odoo, BASE_DB, layouts[0])


def release_wheel(wheel, addon, out):
    """The release's ADDON folder as an addon wheel in OUT: the addon wheel
    WHEEL's metadata under the release's version, the release's files."""
    apt_install("python3-wheel")
    from wheel.wheelfile import WheelFile
    version = re.search(r'"version": "([0-9.]+)"', (addon / "__manifest__.py").read_text())[1]
    name, new_version, tags = wheel.name.removesuffix(".whl").split("-", 2)
    path = out / f"{name}-{version}-{tags}.whl"
    with WheelFile(wheel) as new, WheelFile(path, "w") as whl:
        for file in sorted(addon.rglob("*")):
            if file.is_file():
                whl.write(file, f"odoo/addons/{addon.name}/{file.relative_to(addon)}")
        info = f"{name}-{new_version}.dist-info/"
        for item in ("METADATA", "WHEEL", "top_level.txt"):
            text = new.read(info + item).decode()
            if item == "METADATA":
                text = re.sub(r"^Version: .*$", f"Version: {version}", text, count=1, flags=re.M)
            whl.writestr(f"{name}-{version}.dist-info/{item}", text)
    return path


def upgrade_from_release(odoo, addons, wheel=None):
    """Installs the release's addon (from git, with this layout's binary)
    into a fresh database, gives it users and a record, upgrades it to the
    addon of ADDONS and runs the upgrade's tests. With the addon WHEEL, by the
    README's route instead: the release as a wheel pip-installed into a folder
    of the app's own on Odoo's PYTHONPATH, and WHEEL over it by the README's
    command (pip's --upgrade into that --target folder)."""
    db, series = "vq_upgrade", odoo.series
    archive = subprocess.run(["git", "-C", TOOLS.parent, "archive", f"{RELEASE}:addon", "vq_base_data"],
                             check=True, capture_output=True).stdout

    def fill(release):
        subprocess.run(["tar", "-x", "-C", release], input=archive, check=True)
        # What the release's `make addon` did for a series: its version, its list tag.
        manifest = release / "vq_base_data" / "__manifest__.py"
        manifest.write_text(re.sub(r'("version": ")([0-9.]+")', rf"\g<1>{series}.\g<2>",
                                   manifest.read_text()))
        if series != "17.0":
            views = release / "vq_base_data" / "views" / "bill_type_views.xml"
            text = views.read_text().replace("<tree>", "<list>", 1).replace("</tree>", "</list>", 1)
            views.write_text(text.replace(">tree,form<", ">list,form<", 1))
        for binary in (addons / "vq_base_data").glob("vq_base_data_cbase*.so"):
            shutil.copy(binary, release / "vq_base_data")
    release = odoo.folders.publish("release.", fill)
    odoo.site = None
    if wheel is None:
        odoo.write_config([*odoo.tree.addons_paths(), release])
    else:
        odoo.pip_target(release_wheel(wheel, release / "vq_base_data", odoo.folders.safe))
        odoo.write_config(odoo.tree.addons_paths())
    odoo.copy_database(BASE_DB, db)
    say(f"{odoo.title}: installing the release {RELEASE} of vq_base_data")
    odoo.run_or_fail("release.log", "-d", db, "-i", "vq_base_data", "--stop-after-init",
                     what="the release did not install")
    odoo.run_or_fail("release-users.log", "-d", db, "--no-http", words=("shell",), script=RELEASE_USERS,
                     what="could not give the release users and a record")
    odoo.random_admin_password(db)  # before the upgrade's tests serve
    if wheel is None:
        odoo.write_config([*odoo.tree.addons_paths(), odoo.folders.stage(addons)])
    else:
        odoo.pip_upgrade(wheel)
        addons = wheel.name
    say(f"{odoo.title}: upgrading the release to vq_base_data from {addons} with the upgrade's tests")
    status = odoo.run("upgrade.log", "-d", db, "-u", "vq_base_data", "--test-enable", "--test-tags",
                      "vq_upgrade", "--stop-after-init", "--log-level=test")
    summary = tests_verdict(odoo, "upgrade.log", status, db, "--upgrade",
                            failure=f"{odoo.title}: the upgrade from the release failed")
    say(f"{odoo.title}: {summary}")


def pot(odoo, addons, out):
    odoo.cluster.start()
    odoo.write_config(odoo.install_layout(addons))
    odoo.check_python()
    odoo.run_or_fail("install.log", "-d", "vq_pot", "-i", "vq_base_data", "--stop-after-init",
                     what="install failed")
    odoo.export_pot("vq_pot", odoo.folders.safe / "exported.pot")
    out.parent.mkdir(parents=True, exist_ok=True)
    shutil.copy(odoo.folders.safe / "exported.pot", out)
    say(f"{odoo.title}: wrote {out}")
