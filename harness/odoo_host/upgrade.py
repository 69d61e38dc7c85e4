"""The upgrades from the releases that shops run to this addon, by each of the
README's routes, each ending with the app's uninstall (removal.uninstall).

A route is how the shop installed the release and then upgrades it:
  target  the addon wheel pip-installed into a folder of the app's own on
          Odoo's PYTHONPATH, the new wheel over it with --upgrade --target;
  venv    the addon wheel pip-installed into the site-packages of the venv
          that runs Odoo, the new wheel over it with --upgrade (pip must see
          a newer version, or it changes nothing);
  folder  the addon folder in a folder on addons_path, replaced whole.
Each upgrade runs tests/test_upgrade.py on the release's users and record,
then uninstalls the app, which must leave nothing of it behind."""
import os
import re
import shutil
import subprocess
import sys
import time

from tools import addon_series

from .. import ROOT
from . import removal
from .cluster import password
from .debian import apt_install
from .report import Failed, say
from .verdict import tests_verdict

# Each release that shops may run, with the series it served, oldest first.
RELEASES = {
    "4b975ff": ("17.0", "18.0"),  # before the app's access levels
    "2e362d8": ("17.0", "18.0", "19.0"),  # 1.0.7
    "72bd776": ("17.0", "18.0", "19.0"),  # 1.0.8
}
ROUTES = ("target", "venv", "folder")

# The users an administrator of the release would have: the clerk made an app
# user as that release did it (internal users were its users; from 2e362d8 on
# the app's "User" level is ticked).
RELEASE_USERS = """\
Users = env["res.users"]
groups = "group_ids" if "group_ids" in Users._fields else "groups_id"
internal, admin, portal = (env.ref(g).ids for g in ("base.group_user", "base.group_system", "base.group_portal"))
app_user = env.ref("vq_base_data.group_bill_type_user", raise_if_not_found=False)
clerk_groups = internal + (app_user.ids if app_user else [])
clerk = Users.create({"name": "Clerk", "login": "release_clerk", groups: [(6, 0, clerk_groups)]})
Users.create({"name": "Gone", "login": "release_archived_clerk", groups: [(6, 0, clerk_groups)], "active": False})
Users.create({"name": "Admin", "login": "release_admin", groups: [(6, 0, internal + admin)]})
Users.create({"name": "Portal", "login": "release_portal", groups: [(6, 0, portal)]})
env["yv.bill.type"].with_user(clerk).create({"name": "From the release"})
# What an administrator of the release may have set on the app's access rules
# (the first release has the clerks' rule only), and Chinese installed.
rules = {d.name: env["ir.model.access"].browse(d.res_id) for d in env["ir.model.data"].search(
    [("module", "=", "vq_base_data"), ("model", "=", "ir.model.access")])}
changed = {"access_yv_bill_type_user": {"perm_unlink": True}, "access_yv_bill_type_manager": {"active": False}}
changed = {name: values for name, values in changed.items() if name in rules}
for name, values in changed.items():
    rules[name].write(values)
env["ir.config_parameter"].set_param("vq_test.release_access", repr(changed))
# Numbers that this version reads alike, as the release stored them.
env["yv.bill.type"].create([{"name": "Look", "number": "LOOK-1"}, {"name": "Alike", "number": "look-1"},
                            {"name": "Solo", "number": "\u200bSOLO-1\u3000"}])
env["res.lang"]._activate_lang("zh_CN")
env["ir.module.module"].search([("name", "=", "vq_base_data")])._update_translations(["zh_CN"])
env.cr.commit()
"""

def plan(series, python, arch, default_python, asked=()):
    """The (release, route) pairs that a run of SERIES on PYTHON and ARCH makes.
    ASKED (ODOO_UPGRADES's words): "all" (every release of the series, each
    route), "none", or RELEASE[:ROUTE]s. By default, CI's share: the
    upgrade is the addon's Python and data, the same on each architecture,
    so the runs on the default Python share a series' releases out between
    the two lanes of .ci/run, oldest first, turn about: x86_64 takes the
    first, the 32-bit run the second, and so on; each release goes by every
    route in its run."""
    served = [r for r, s in RELEASES.items() if series in s]
    asked = list(asked)
    if asked == ["none"]:
        return []
    if asked == ["all"]:
        releases = served
    elif asked:
        pairs = []
        for word in asked:
            release, _, route = word.partition(":")
            if release not in served or route not in ("", *ROUTES):
                raise Failed(f"ODOO_UPGRADES: {word}: releases of {series} are {', '.join(served)},"
                             f" routes {', '.join(ROUTES)}")
            pairs += [(release, r) for r in ([route] if route else ROUTES)]
        return pairs
    elif python != default_python:
        releases = []
    elif arch == "x86_64":
        releases = served[0::2]
    else:
        releases = served[1::2]
    return [(release, route) for release in releases for route in ROUTES]


def release_folder(odoo, release, addons):
    """The release's addon as its `make addon` laid it out for this series, with
    this run's binaries (from ADDONS): a published folder holding vq_base_data."""
    series = odoo.series
    archive = subprocess.run(["git", "-C", ROOT, "archive", f"{release}:addon", "vq_base_data"],
                             check=True, capture_output=True).stdout

    def fill(folder):
        subprocess.run(["tar", "-x", "-C", folder], input=archive, check=True)
        # As that release's `make addon` laid it out, by today's rules.
        addon_series.for_series(folder / "vq_base_data", series)
        for binary in (addons / "vq_base_data").glob("vq_base_data_cbase*.so"):
            shutil.copy(binary, folder / "vq_base_data")
    return odoo.folders.publish(f"release-{release}.", fill)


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


def output(*argv):
    return subprocess.run(argv, check=True, capture_output=True, text=True).stdout.strip()


def venv_over(odoo, wheel):
    """A venv of the run's own with WHEEL pip-installed into its site-packages,
    which sees Odoo's packages: the run's Odoo venv's through a .pth file
    (that venv is shared by other runs and stays as it is), or Debian's
    python3-* packages as its system site-packages; its folder."""
    system = odoo.python.packages == "system"
    base = output(odoo.py, "-c", "import sys; print(sys._base_executable)")
    odoo_site = output(odoo.py, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))")

    def fill(folder):
        subprocess.run([base, "-m", "venv", "--without-pip", *(["--system-site-packages"] if system else []),
                        folder], check=True)
        py = folder / "bin" / "python"
        if not system:
            site = output(py, "-c", "import sysconfig; print(sysconfig.get_path('purelib'))")
            with open(os.path.join(site, "odoo-venv.pth"), "w") as pth:
                pth.write(odoo_site + "\n")
        subprocess.run([py, "-m", "pip", "install", "-q", "--no-deps", wheel], check=True, stdout=sys.stderr)
    return odoo.folders.publish("venv.", fill)


def installed_version(folder, site_glob):
    """The manifest version of the addon that a pip install left in FOLDER."""
    manifests = list(folder.glob(f"{site_glob}odoo/addons/vq_base_data/__manifest__.py"))
    if len(manifests) != 1:
        raise Failed(f"{folder}: {len(manifests)} vq_base_data manifests where pip installs it")
    return re.search(r'"version": "([0-9.]+)"', manifests[0].read_text())[1]


def upgrade(odoo, base_db, release, route, addons, wheel):
    """RELEASE installed by ROUTE into a copy of BASE_DB, given users and a
    record, upgraded to this addon (the folder ADDONS, or WHEEL) by the same
    route, its upgrade's tests run, then uninstalled."""
    db, title = f"vq_up_{release}_{route}", f"{odoo.title}, {release} by {route}"
    new_version = re.search(r'"version": "([0-9.]+)"',
                            (addons / "vq_base_data" / "__manifest__.py").read_text())[1]
    odoo_py, started = odoo.python.path, time.monotonic()
    folder = release_folder(odoo, release, addons)
    odoo.site = None
    try:
        if route == "folder":
            odoo.write_config([*odoo.tree.addons_paths(), folder])
        elif route == "target":
            odoo.pip_target(release_wheel(wheel, folder / "vq_base_data", odoo.folders.safe))
            odoo.write_config(odoo.tree.addons_paths())
        else:
            venv = venv_over(odoo, release_wheel(wheel, folder / "vq_base_data", odoo.folders.safe))
            odoo.python.path = str(venv / "bin" / "python")
            odoo.write_config(odoo.tree.addons_paths())
        odoo.copy_database(base_db, db)
        say(f"{title}: installing the release")
        odoo.run_or_fail(f"{db}-release.log", "-d", db, "-i", "vq_base_data", "--stop-after-init", "--no-http",
                         what=f"{title}: the release did not install")
        # admin's random password too, before the upgrade's tests serve.
        script = RELEASE_USERS + f'env.ref("base.user_admin").password = "{password()}"\nenv.cr.commit()\n'
        odoo.run_or_fail(f"{db}-users.log", "-d", db, "--no-http", words=("shell",), script=script,
                         what=f"{title}: could not give the release users and a record")
        # The README's upgrade of each route, Odoo stopped.
        if route == "folder":
            odoo.folders.republish(folder, lambda f: (shutil.rmtree(f / "vq_base_data"),
                                                      shutil.copytree(addons / "vq_base_data", f / "vq_base_data")))
            seen = re.search(r'"version": "([0-9.]+)"', (folder / "vq_base_data" / "__manifest__.py").read_text())[1]
        elif route == "target":
            odoo.pip_upgrade(wheel)
            seen = installed_version(odoo.site, "")
        else:
            odoo.folders.republish(venv, lambda v: subprocess.run(
                [v / "bin" / "python", "-m", "pip", "install", "-q", "--no-deps", "--upgrade", wheel],
                check=True, stdout=sys.stderr))
            seen = installed_version(venv, "lib/python*/site-packages/")
        if seen != new_version:
            raise Failed(f"{title}: after the README's upgrade the addon's files are {seen}, not {new_version}")
        say(f"{title}: upgrading to {new_version} with the upgrade's tests")
        status = odoo.run(f"{db}-upgrade.log", "-d", db, "-u", "vq_base_data", "--test-enable", "--test-tags",
                          "vq_upgrade", "--stop-after-init", "--log-level=test")
        summary = tests_verdict(odoo, f"{db}-upgrade.log", status, db, "--upgrade",
                                failure=f"{title}: the upgrade failed")
        say(f"{title}: {summary}")
        removal.uninstall(odoo, db, f"{db}-uninstall", version=new_version)
        say(f"{title}: upgraded and uninstalled in {time.monotonic() - started:.0f} s")
    finally:
        odoo.python.path = odoo_py
        odoo.site = None


def upgrades(odoo, base_db, pairs, addons, wheel):
    """Each (release, route) of PAIRS; the routes by pip need the addon WHEEL."""
    for release, route in pairs:
        if route != "folder" and wheel is None:
            raise Failed(f"{odoo.title}: the upgrade from {release} by {route} needs the addon wheel")
        upgrade(odoo, base_db, release, route, addons, wheel)


def run(odoo, base_db, addons, wheel, words):
    """upgrades() alone, in a run of its own (python3 -m harness upgrade)."""
    odoo.cluster.start()
    odoo.write_config(odoo.tree.addons_paths())
    odoo.check_python()
    odoo.new_database(base_db)
    upgrades(odoo, base_db, plan(odoo.series, odoo.python.version, os.uname().machine, None, words or ["all"]),
             addons, wheel)
