"""The addon's tests and tours in Odoo (test), the upgrades from the releases
that shops run (upgrade.py), the removal (removal.py), and the translation
template (pot)."""
import os
import pathlib
import re
import shutil
import sys

from tools import pythons

from . import example, removal, upgrade
from .debian import apt_install
from .report import Failed, say
from .verdict import ADDON_SRC, checks, tests_verdict

# The database with base alone that each database of a run is copied from.
BASE_DB = "vq_base"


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
    if os.uname().machine == "x86_64" and odoo.python.version == pythons.DEFAULT:
        # The authors' example, once per series: what it shows does not
        # change with the Python or the architecture.
        if os.environ.get("VQ_WHEEL"):
            example.example(odoo, BASE_DB, layouts[0], pathlib.Path(os.environ["VQ_WHEEL"]))
        else:
            say(f"{odoo.title}: the example addon left out: VQ_WHEEL names no wheel of the module")
    # The upgrades from the releases, each series' shared out between its
    # runs (upgrade.plan).
    pairs = upgrade.plan(odoo.series, odoo.python.version, os.uname().machine, pythons.DEFAULT,
                         os.environ.get("ODOO_UPGRADES", "").split())
    if pairs:
        wheel = next((layout for layout in layouts if layout.suffix == ".whl"), None)
        if wheel is None and os.environ.get("ODOO_ADDON_WHEEL"):
            wheel = pathlib.Path(os.environ["ODOO_ADDON_WHEEL"])
        upgrade.upgrades(odoo, BASE_DB, pairs, layouts[0], wheel)
    if os.uname().machine == "x86_64" and odoo.python.version == pythons.DEFAULT:
        # The removal is Odoo's records of its modules, the same everywhere too.
        removal.removal(odoo, BASE_DB, layouts[0])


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
