"""The README's removal of the app, in a database of the run: uninstalled in
Odoo, its files gone from the addons path, its card deleted, with "Activate"
clicked on the card before the deletion (the case that the deletion must
also mend). Odoo's "Update Apps List"
leaves the record of a module whose files are gone as it was (it looks only
at the modules it finds), so the card keeps offering "Activate", which leaves
the module "to install" and every later start logging "inconsistent states"."""
import re

from .report import Failed, say, tail

DB = "vq_removal"
# What Odoo's start logs for a module marked to install whose files are gone.
INCONSISTENT = re.compile(r" ERROR .*inconsistent states.*'vq_base_data'")
FIND = 'module = env["ir.module.module"].search([("name", "=", "vq_base_data")])\n'
STATE = 'print("vq-module:", module.state if module else "none")\n'
UNINSTALL = FIND + "module.button_immediate_uninstall()\n"
UPDATE_LIST = 'env["ir.module.module"].update_list()\nenv.cr.commit()\n' + FIND + STATE
# The card's "Activate" (the Apps kanban's button): Odoo marks the module and
# reloads its registry, which finds no files to install.
ACTIVATE = FIND + "module.button_immediate_install()\n"
# The README's last removal step, as its shell command; a module left "to
# install" goes back to "uninstalled" first, which Odoo 17.0 and 18.0 also
# offer on the card ("Cancel Install") and 19.0 does not.
DELETE_CARD = FIND + """\
if module.state == "to install":
    module.state = "uninstalled"
module.unlink()
env.cr.commit()
"""


def module_state(odoo, log, script):
    """SCRIPT in Odoo's shell on the run's database; the module's state it printed."""
    odoo.run_or_fail(log, "-d", DB, "--no-http", "--log-level=warn", words=("shell",), script=script,
                     what=f"Odoo's shell failed ({log})")
    found = re.findall(r"^vq-module: (.+?)\s*$", (odoo.folders.safe / log).read_text(errors="replace"), re.M)
    if not found:
        tail(odoo.folders.safe / log, 40)
        raise Failed(f"Odoo's shell did not say the module's state ({log})")
    return found[-1]


def start(odoo, log):
    """One start of Odoo on the database; whether its log says "inconsistent states"."""
    odoo.run_or_fail(log, "-d", DB, "--no-http", "--stop-after-init", what=f"Odoo did not start ({log})")
    return any(INCONSISTENT.search(line)
               for line in (odoo.folders.safe / log).read_text(errors="replace").splitlines())


def expect(odoo, what, seen, wanted):
    say(f"{odoo.title}: {what}: {seen}")
    if seen != wanted:
        raise Failed(f"{odoo.title}: {what}: {seen}, not {wanted}")


def removal(odoo, base_db, layout):
    """The addon from LAYOUT installed into a copy of BASE_DB, then removed as
    the README says, with "Activate" clicked between the files going and the
    card's deletion."""
    odoo.write_config(odoo.install_layout(layout))
    odoo.copy_database(base_db, DB)
    say(f"{odoo.title}: installing vq_base_data from {layout}, then removing it as the README says")
    odoo.run_or_fail("removal-install.log", "-d", DB, "-i", "vq_base_data", "--no-http", "--stop-after-init",
                     what="the addon did not install")
    expect(odoo, "the card after the app was uninstalled",
           module_state(odoo, "removal-uninstall.log", UNINSTALL + STATE), "uninstalled")
    # The files go: Odoo's own addons alone, nothing on its PYTHONPATH.
    odoo.site = None
    odoo.write_config(odoo.tree.addons_paths())
    expect(odoo, "the card after the files went and the Apps list was updated",
           module_state(odoo, "removal-update-list.log", UPDATE_LIST), "uninstalled")
    expect(odoo, "the card after Activate", module_state(odoo, "removal-activate.log", ACTIVATE + STATE), "to install")
    expect(odoo, "the next start logs inconsistent states", start(odoo, "removal-start-1.log"), True)
    expect(odoo, "the card after the README's last step",
           module_state(odoo, "removal-delete.log", DELETE_CARD + FIND + STATE), "none")
    expect(odoo, "the next start logs inconsistent states", start(odoo, "removal-start-2.log"), False)
    expect(odoo, "the card after another update of the Apps list",
           module_state(odoo, "removal-update-list-2.log", UPDATE_LIST), "none")


def run(odoo, base_db, layout):
    """removal() alone, in a run of its own (tools/odoo-host removal)."""
    odoo.cluster.start()
    odoo.write_config(odoo.tree.addons_paths())
    odoo.check_python()
    odoo.new_database(base_db)
    removal(odoo, base_db, layout)
