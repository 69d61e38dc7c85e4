import inspect
import json
import xmlrpc.client

from odoo import release
from odoo.tests import HttpCase, new_test_user, tagged

from .common import message, values_in

SERIES = release.version_info[0]
MODEL = "yv.bill.type"
# Every remote route to a model's public methods that the series offers: XML-RPC,
# the web client's JSON-RPC and, from 19.0, JSON-2 with an API key.
ROUTES = ("xmlrpc", "jsonrpc") + (("json2",) if SERIES >= 19 else ())
REFUSAL = "runs only while the model class is created"
NUMBER_REFUSAL = "Only the app's administrators may give or change a bill type's Number."


@tagged("post_install", "-at_install")
class TestRemoteCalls(HttpCase):
    """The hook entries are public model methods: a call over any remote route,
    by a clerk or an administrator, must be refused and change nothing."""

    def setUp(self):
        super().setUp()
        self.users = {}
        for role, groups in (("clerk", "vq_base_data.group_bill_type_user"), ("admin", "base.group_user,base.group_system")):
            password = f"bill-type-{role}-pw"
            user = new_test_user(self.env, login=f"bill_{role}", groups=groups, password=password)
            key = None
            if SERIES >= 19:
                key = self.env["res.users.apikeys"].with_user(user).sudo()._generate(None, "remote calls test", None)
            self.users[role] = (user, password, key)
        self.record = self.env[MODEL].with_user(self.users["clerk"][0]).create({"name": "Voucher"})
        self.number = self.record.number

    def call(self, route, role, method, ids=None, args=(), kwargs=None, model=MODEL):
        """(result, None) or (None, (AccessError?, message)) of `method` on `ids`
        (None for a model method such as create, which takes no ids)."""
        user, password, key = self.users[role]
        kwargs = kwargs or {}
        args = list(args) if ids is None else [ids, *args]
        self.opener.cookies.clear()  # each call is its user's alone (JSON-2 refuses another's session)
        if route == "xmlrpc":
            try:
                return self.xmlrpc_object.execute_kw(self.env.cr.dbname, user.id, password, model, method,
                                                     args, kwargs), None
            except xmlrpc.client.Fault as fault:
                return None, (fault.faultCode == 4, fault.faultString)  # 4: AccessError
        if route == "jsonrpc":
            self.authenticate(user.login, password)
            body = {"jsonrpc": "2.0", "method": "call", "id": 1,
                    "params": {"model": model, "method": method, "args": args, "kwargs": kwargs}}
            reply = self.url_open(f"/web/dataset/call_kw/{model}/{method}", data=json.dumps(body),
                                  headers={"Content-Type": "application/json"}).json()
            if "error" in reply:
                error = reply["error"]["data"]
                return None, (error["name"] == "odoo.exceptions.AccessError", error["message"])
            return reply["result"], None
        # JSON-2 names every argument; ids are the records.
        reply = self.url_open(f"/json/2/{model}/{method}", data=json.dumps({**({} if ids is None else {"ids": ids}), **kwargs}),
                              headers={"Content-Type": "application/json", "Authorization": f"bearer {key}"})
        if reply.status_code != 200:
            error = reply.json()
            return None, (reply.status_code == 403 and error["name"] == "odoo.exceptions.AccessError",
                          error["message"])
        return reply.json(), None

    def test_each_route_serves_the_model(self):
        for route in ROUTES:
            for role in self.users:
                with self.subTest(route=route, role=role):
                    if route == "json2":
                        created, error = self.call(route, role, "create", kwargs={"vals_list": [{"name": "Remote"}]})
                        created = created and created[0]
                    else:
                        created, error = self.call(route, role, "create", args=[{"name": "Remote"}])
                    self.assertIsNone(error)
                    record = self.env[MODEL].browse(created)
                    self.assertEqual(record.name, "Remote")
                    self.assertTrue(record.number.startswith("BT"), record.number)
                    found, error = self.call(route, role, "search_read", kwargs={
                        "domain": [("id", "=", created)], "fields": ["number"]})
                    self.assertEqual(([r["number"] for r in found], error), ([record.number], None))

    def test_other_apps_draw_their_numbers_on_every_route(self):
        """Odoo's own ir.sequence.next_by_code, which integrations call
        remotely, is as Odoo serves it with the app installed."""
        sequence = self.env["ir.sequence"].create({"name": "Another app", "code": "vq.another.app", "prefix": "AA",
                                                   "padding": 3})
        for route in ROUTES:
            for role in self.users:
                with self.subTest(route=route, role=role):
                    sequence.invalidate_recordset(["number_next_actual"])
                    expected = sequence.get_next_char(sequence.number_next_actual)
                    if route == "json2":
                        drawn = self.call(route, role, "next_by_code", kwargs={"sequence_code": "vq.another.app"},
                                          model="ir.sequence")
                    else:
                        drawn = self.call(route, role, "next_by_code", args=["vq.another.app"], model="ir.sequence")
                    self.assertEqual(drawn, (expected, None))

    def number_call(self, method, number):
        """(ids, positional arguments after them, the same by name for JSON-2) of
        a call of METHOD that gives NUMBER; the names are the method's own."""
        vals, ids = {"name": "Given", "number": number}, [self.record.id]
        ids, args = {
            "create": (None, [vals]),
            "write": (ids, [{"number": number}]),
            "copy": (ids, [{"number": number}]),
            "web_save": (ids, [{"number": number}, {"number": {}}]),
            "load": (None, [["name", "number"], [["Loaded", number]]]),
        }[method]
        names = list(inspect.signature(getattr(type(self.env[MODEL]), method)).parameters)[1:]
        return ids, args, dict(zip(names, args))

    def test_only_administrators_give_numbers_on_every_route(self):
        """What the form's read-only number does not stop: a clerk's own client
        sending one. The Settings administrator is the app's administrator."""
        Records = self.env[MODEL].with_context(active_test=False)
        for route in ROUTES:
            for role in self.users:
                for method in ("create", "write", "copy", "web_save", "load"):
                    number = f"RPC-{route}-{role}-{method}"
                    ids, args, named = self.number_call(method, number)
                    with self.subTest(route=route, role=role, method=method):
                        before = Records.search([]).mapped(lambda r: (r.number, r.name))
                        if route == "json2":
                            result, error = self.call(route, role, method, ids, kwargs=named)
                        else:
                            result, error = self.call(route, role, method, ids, args=args)
                        if method == "load" and result and result["messages"]:  # reported, not raised
                            error = (True, " ".join(m["message"] for m in result["messages"]))
                        Records.invalidate_model()
                        if role == "clerk":
                            self.assertIsNotNone(error, f"the clerk's {method} went through")
                            access, message = error
                            self.assertIn(NUMBER_REFUSAL, message)
                            self.assertTrue(access, message)
                            self.assertEqual(Records.search([]).mapped(lambda r: (r.number, r.name)), before)
                        else:
                            self.assertIsNone(error)
                            self.assertEqual(Records.search_count([("number", "=", number)]), 1)

    def test_creates_go_on_after_a_number_is_corrected_ahead_of_the_sequence(self):
        sequence = self.env.ref("vq_base_data.seq_yv_bill_type")
        for implementation in ("standard", "no_gap"):
            sequence.invalidate_recordset(["number_next_actual"])
            sequence.write({"implementation": implementation, "number_next": sequence.number_next_actual})
            upcoming = sequence.get_next_char(sequence.number_next_actual)
            _result, error = self.call("xmlrpc", "admin", "write", [self.record.id], args=[{"number": upcoming}])
            self.assertIsNone(error)
            for route in ROUTES:
                for attempt in range(2):
                    with self.subTest(implementation=implementation, route=route, attempt=attempt):
                        if route == "json2":
                            created, error = self.call(route, "clerk", "create", kwargs={"vals_list": [{"name": "After"}]})
                            created = created and created[0]
                        else:
                            created, error = self.call(route, "clerk", "create", args=[{"name": "After"}])
                        self.assertIsNone(error)
                        number = self.env[MODEL].browse(created).number
                        self.assertTrue(number.startswith("BT") and number != upcoming, number)
        numbers = self.env[MODEL].with_context(active_test=False).search([]).mapped("number")
        self.assertEqual(len(numbers), len(set(numbers)))

    def test_refusals_in_the_language_of_the_call(self):
        """What a person reads over the web client's route and JSON-2: the
        language of the call's context (the web client sends the user's)."""
        self.env["res.lang"]._activate_lang("zh_CN")
        self.env["ir.module.module"].search([("name", "=", "vq_base_data")])._update_translations(["zh_CN"])
        held = self.env[MODEL].create({"name": "Held", "number": "HELD-9"})
        cases = [
            # role, method, ids, arguments after them, what the refusal says, the number it names
            ("clerk", "create", None, [{"name": "Given", "number": "RPC-1"}], "refusal", None),
            ("admin", "write", [held.id], [{"number": False}], "emptied", None),
            ("admin", "write", [self.record.id], [{"number": "HELD-9"}], "taken", "HELD-9"),
            ("admin", "load", None, [["name", "number"], [["A", "RPC-2"], ["B", "RPC-2"]]], "repeated on rows",
             {"en_US": ("RPC-2", "1 and 2"), "zh_CN": ("RPC-2", "1 和 2")}),
        ]
        for route in ROUTES[1:]:
            for lang in ("en_US", "zh_CN"):
                for role, method, ids, args, kind, number in cases:
                    with self.subTest(route=route, lang=lang, method=method, kind=kind):
                        context = {"context": {"lang": lang}}
                        if route == "json2":
                            names = list(inspect.signature(getattr(type(self.env[MODEL]), method)).parameters)[1:]
                            result, error = self.call(route, role, method, ids, kwargs={**dict(zip(names, args)), **context})
                        else:
                            result, error = self.call(route, role, method, ids, args=args, kwargs=context)
                        said = {m["message"] for m in result["messages"]} if method == "load" else {error[1]}
                        self.assertEqual(said, {message(kind, lang, *values_in(number, lang))})
        self.assertEqual((held.number, self.record.number), ("HELD-9", self.number))
        self.assertFalse(self.env[MODEL].search([("number", "in", ("RPC-1", "RPC-2"))]))

    def test_hook_entries_are_refused_on_every_route(self):
        calls = [
            # method, positional arguments after the ids, the same by name (JSON-2)
            ("dynamic_init_fields", (), {}),
            ("dynamic_init_method", ({"_name": MODEL},), {"attrs": {"_name": MODEL}}),
            ("dynamic_init_method", ({},), {"attrs": {}}),
        ]
        for route in ROUTES:
            for role in self.users:
                for method, args, named in calls:
                    with self.subTest(route=route, role=role, method=method, args=args):
                        if route == "json2":
                            result, error = self.call(route, role, method, [self.record.id], kwargs=named)
                        else:
                            result, error = self.call(route, role, method, [self.record.id], args=args)
                        self.assertIsNone(result)
                        access, message = error
                        self.assertIn(REFUSAL, message)
                        self.assertTrue(access, message)
                        self.record.invalidate_recordset()
                        self.assertEqual((self.record.number, self.record.name), (self.number, "Voucher"))
        # The fields and the create are what they were.
        self.assertEqual(self.env[MODEL].create({"name": "After"}).number[:2], "BT")
