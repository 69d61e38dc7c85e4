"""The example addon of docs/addon-authors.md, as a reader copies it: its files
taken from the page (tools/addon_example.py), the module's wheel pip-installed
as its manifest asks, installed into a database alone and into one beside Bill
Types, then served and driven over XML-RPC by a clerk and an administrator:
creates of one record and of a batch, numbered from the example's own
sequence, and once that is gone from Bill Types' or "/", the labels that the
module gives, and the hook entries called remotely, refused, changing nothing."""
import re
import subprocess
import sys
import xmlrpc.client

from tools import addon_example
from ..rpc import proxy
from ..processes import Group

from .cluster import password
from .report import Failed, say, tail
from .serve import wait_serving

MODEL = "my.doc.type"
ALONE, BESIDE_APP = "vq_example", "vq_example_app"
# The guard's words (the page's AccessError), and XML-RPC's fault code for an AccessError.
REFUSAL = "runs only while the model class is created"
ACCESS_ERROR = 4
ERROR_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d+ \d+ (ERROR|CRITICAL) ")
# The module's labels, whatever the interface's language.
LABELS = {"number": "编码", "name": "名称"}
# In one shell for both databases: admin's password, and a clerk (an
# internal user with the groups that Odoo gives a new user).
USERS = """\
import odoo
from odoo.modules.registry import Registry
for db in {dbs!r}:
    with Registry(db).cursor() as cr:
        env = odoo.api.Environment(cr, odoo.SUPERUSER_ID, {{}})
        env.ref("base.user_admin").password = {admin!r}
        env["res.users"].create({{"name": "Document Clerk", "login": "doc_clerk", "password": {clerk!r}}})
"""


class Caller:
    """Model methods over XML-RPC as one user of one database."""

    def __init__(self, url, db, login, secret):
        self.db, self.login, self.secret = db, login, secret
        self.uid = proxy(url, "common", 60).authenticate(db, login, secret, {})
        if not self.uid:
            raise Failed(f"{login} could not log in to {db}")
        self.object = proxy(url, "object", 60)

    def __call__(self, model, method, *args, **kwargs):
        return self.object.execute_kw(self.db, self.uid, self.secret, model, method, list(args), kwargs)

    def fault(self, model, method, *args):
        """The fault that METHOD answers, or None where it went through."""
        try:
            self(model, method, *args)
        except xmlrpc.client.Fault as fault:
            return fault
        return None


def drive(url, db, secrets, beside_app):
    """The example's checks in DB; what was wrong, one line each."""
    clerk, admin = (Caller(url, db, login, secrets[login]) for login in ("doc_clerk", "admin"))
    wrong = []

    def expect(what, seen, wanted):
        if seen != wanted:
            wrong.append(f"{db}: {what}: {seen!r}, not {wanted!r}")

    def numbers(ids):
        return [r["number"] for r in clerk(MODEL, "read", ids, ["number"])]

    def bill_type(name):
        [record] = admin("yv.bill.type", "read", [admin("yv.bill.type", "create", {"name": name})], ["number"])
        return record["number"]

    first_bill = bill_type("Invoice") if beside_app else None
    one = clerk(MODEL, "create", {"name": "Delivery note"})
    batch = clerk(MODEL, "create", [{"name": "Receipt"}, {"name": "Voucher"}])
    expect("the numbers of a create and of a batch create", numbers([one, *batch]),
           ["DT00001", "DT00002", "DT00003"])
    if beside_app:
        expect("the bill types' numbers around them", [first_bill, bill_type("Receipt")], ["BT00001", "BT00002"])
    expect("the labels", {f: d["string"] for f, d in clerk(MODEL, "fields_get", list(LABELS), ["string"]).items()},
           LABELS)
    before = clerk(MODEL, "search_read", [], ["number", "name"])
    for caller in (clerk, admin):
        for method, args in (("dynamic_init_fields", [[one]]),
                             ("dynamic_init_method", [[one], {"_name": MODEL}])):
            fault = caller.fault(MODEL, method, *args)
            expect(f"{caller.login}'s remote {method}",
                   fault and (fault.faultCode, REFUSAL in fault.faultString), (ACCESS_ERROR, True))
    expect("the records after the remote calls", clerk(MODEL, "search_read", [], ["number", "name"]), before)
    # Without a sequence of its own the module's create numbers the record.
    admin("ir.sequence", "unlink", admin("ir.sequence", "search", [("code", "=", MODEL)]))
    expect("the number once its sequence is gone", numbers([clerk(MODEL, "create", {"name": "Pro forma"})]),
           ["BT00003" if beside_app else "/"])
    return wrong


def example(odoo, base_db, app_layout, module_wheel):
    """The example from the page into a database alone and one with Bill Types
    from APP_LAYOUT, the module from MODULE_WHEEL on Odoo's PYTHONPATH."""
    folders = odoo.folders
    try:
        examples = folders.publish("example.", addon_example.write)
    except addon_example.PageError as error:
        raise Failed(str(error)) from None
    paths = [*odoo.tree.addons_paths(), folders.stage(app_layout), examples]
    odoo.pip_target(module_wheel)
    odoo.write_config(paths)
    say(f"{odoo.title}: the example addon of {addon_example.PAGE.name}, with the module's wheel"
        " pip-installed, into a database alone and one beside vq_base_data")
    for db, modules in ((ALONE, "my_doc_type"), (BESIDE_APP, "vq_base_data,my_doc_type")):
        odoo.copy_database(base_db, db)
        odoo.run_or_fail(f"example-{db}.log", "-d", db, "-i", modules, "--no-http", "--stop-after-init",
                         what=f"the example did not install into {db}")
    secrets = {"admin": password(), "doc_clerk": password()}
    odoo.run_or_fail("example-users.log", "-d", ALONE, "--no-http", "--log-level=warn", words=("shell",),
                     script=USERS.format(dbs=[ALONE, BESIDE_APP], admin=secrets["admin"], clerk=secrets["doc_clerk"]),
                     what="could not set the example's users")
    log = folders.safe / "example-server.log"
    with open(log, "ab") as out:
        server = Group(odoo.argv(), stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
    try:
        url = f"http://127.0.0.1:{odoo.http_port}"
        wait_serving(server, f"{url}/web/login?db={ALONE}", log)
        wrong = [line for db in (ALONE, BESIDE_APP) for line in drive(url, db, secrets, db == BESIDE_APP)]
    except (OSError, xmlrpc.client.Error) as error:
        tail(log, 40)
        raise Failed(f"{odoo.title}: the example's calls failed: {error}") from None
    finally:
        server.stop()
    # What Odoo logged as an error while installing or serving the example.
    for name in sorted(folders.safe.glob("example-*.log")):
        wrong += [f"{name.name}: {line}" for line in name.read_text(errors="replace").splitlines()
                  if ERROR_LINE.match(line)]
    for line in wrong:
        print(f"  {line}", file=sys.stderr)
    if wrong:
        tail(log, 30)
        raise Failed(f"{odoo.title}: the example addon of {addon_example.PAGE.name} is not as the page says"
                     f" ({len(wrong)} checks failed)")
    say(f"{odoo.title}: the example addon: creates numbered DT00001 to DT00003, one and in a batch, alone and"
        " beside Bill Types (whose numbers went on BT00001, BT00002); labels 编码, 名称; the hook entries refused"
        " to a clerk and an administrator, nothing changed; without its sequence, '/' alone and BT00003 beside"
        " Bill Types")


def run(odoo, base_db, app_layout, module_wheel):
    """example() alone, in a run of its own (python3 -m harness example)."""
    odoo.cluster.start()
    odoo.write_config(odoo.tree.addons_paths())
    odoo.check_python()
    odoo.new_database(base_db)
    example(odoo, base_db, app_layout, module_wheel)
