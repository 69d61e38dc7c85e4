"""The README's removal of the app, in a database of the run: uninstalled in
Odoo, its files gone from the addons path, its card deleted, with "Activate"
clicked on the card before the deletion (the case that the deletion must
also mend). Odoo's "Update Apps List"
leaves the record of a module whose files are gone as it was (it looks only
at the modules it finds), so the card keeps offering "Activate", which leaves
the module "to install" and every later start logging "inconsistent states"."""
import json
import re
import sys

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


# The card's Uninstall in one shell: what the app has by its external ids
# before, then what is left of it after, read from the tables themselves:
# the app's external ids, and each record that one of them named and no
# other module's does (a model that the app extends is base's as well).
UNINSTALL_CHECKED = FIND + """\
import json
print("vq-version:", module.latest_version)
records = env["ir.model.data"].search_read([("module", "=", "vq_base_data")], ["name", "model", "res_id"])
module.button_immediate_uninstall()
cr = env.cr
cr.execute("SELECT state FROM ir_module_module WHERE name = 'vq_base_data'")
print("vq-module:", cr.fetchone()[0])
cr.execute("SELECT name, model, res_id FROM ir_model_data WHERE module = 'vq_base_data'")
left = [f"ir.model.data {name} ({model} {res_id})" for name, model, res_id in cr.fetchall()]
for row in records:
    cr.execute("SELECT 1 FROM ir_model_data WHERE model = %s AND res_id = %s AND module != 'vq_base_data'",
               [row["model"], row["res_id"]])
    if cr.fetchone():
        continue
    # The model's own table (ir.actions.act_window's is ir_act_window); a model gone with the app, its name's.
    table = env[row["model"]]._table if row["model"] in env else row["model"].replace(".", "_")
    cr.execute("SELECT to_regclass(%s)", [table])
    if cr.fetchone()[0]:
        cr.execute(f'SELECT 1 FROM "{table}" WHERE id = %s', [row["res_id"]])
        if cr.fetchone():
            left.append(f"{row['model']} {row['res_id']} (vq_base_data.{row['name']})")
cr.execute("SELECT id FROM ir_model_access WHERE name LIKE 'yv.bill.type%'")
left += [f"ir.model.access {i} named for yv.bill.type" for i, in cr.fetchall()]
print("vq-records:", len(records))
print("vq-left:", json.dumps(left))
"""


def uninstall(odoo, db, name, version=None):
    """The app uninstalled from DB as an administrator does it (the card's
    Uninstall, in Odoo's shell); fails on an ERROR line in Odoo's log, and
    on any record of the app left: a group, an access rule, a menu, a view,
    an external id, anything else an external id of the app named. VERSION:
    the version that Odoo must have had installed."""
    log = odoo.folders.safe / f"{name}.log"
    odoo.run_or_fail(log.name, "-d", db, "--no-http", "--log-level=warn", words=("shell",),
                     script=UNINSTALL_CHECKED, what=f"Odoo's shell failed ({log.name})")
    text = log.read_text(errors="replace")
    said = dict(re.findall(r"^vq-(version|module|records|left): (.+?)\s*$", text, re.M))
    if len(said) != 4:
        tail(log, 40)
        raise Failed(f"{odoo.title}: Odoo's shell did not finish the uninstall's checks ({log.name})")
    if version is not None and said["version"] != version:
        raise Failed(f"{odoo.title}: Odoo had vq_base_data {said['version']} installed, not {version}")
    errors = [line for line in text.splitlines() if " ERROR " in line or " CRITICAL " in line]
    left = json.loads(said["left"])
    say(f"{odoo.title}: uninstalled from {db}: {said['module']}, {said['records']} records of the app"
        f" before, {len(left)} left, {len(errors)} ERROR lines")
    for line in [*errors, *left]:
        print(f"  {line}", file=sys.stderr)
    if said["module"] != "uninstalled" or errors or left:
        raise Failed(f"{odoo.title}: the uninstall from {db} was not clean (state {said['module']},"
                     f" {len(errors)} ERROR lines, left: {', '.join(left[:10]) or 'nothing'})")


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
    uninstall(odoo, DB, "removal-uninstall")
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
    """removal() alone, in a run of its own (python3 -m harness removal)."""
    odoo.cluster.start()
    odoo.write_config(odoo.tree.addons_paths())
    odoo.check_python()
    odoo.new_database(base_db)
    removal(odoo, base_db, layout)
