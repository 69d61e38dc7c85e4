import xmlrpc.client

from odoo.tests import HttpCase, new_test_user, tagged


@tagged("post_install", "-at_install")
class TestRemoteCalls(HttpCase):
    """The hook entries are public model methods: an internal user's RPC call must
    be refused and change nothing."""

    def setUp(self):
        super().setUp()
        self.password = "bill-type-clerk-pw"
        self.user = new_test_user(self.env, login="bill_clerk", groups="base.group_user",
                                  password=self.password)
        self.record = self.env["yv.bill.type"].with_user(self.user).create({"name": "Voucher"})
        self.number = self.record.number

    def call(self, method, *args):
        return self.xmlrpc_object.execute_kw(self.env.cr.dbname, self.user.id, self.password,
                                             "yv.bill.type", method, list(args))

    def test_internal_user_can_use_the_model(self):
        ids = self.call("search", [("id", "=", self.record.id)])
        self.assertEqual(ids, [self.record.id])
        new_id = self.call("create", {"name": "From RPC"})
        self.assertEqual(self.call("read", [new_id], ["name"])[0]["name"], "From RPC")

    def test_hook_entries_are_refused_over_rpc(self):
        calls = [
            ("dynamic_init_fields", [self.record.id]),
            ("dynamic_init_method", [self.record.id], {"_name": "yv.bill.type"}),
            ("dynamic_init_method", [self.record.id], {}),
        ]
        for method, *args in calls:
            with self.subTest(method=method, args=args):
                with self.assertRaises(xmlrpc.client.Fault) as caught:
                    self.call(method, *args)
                self.assertIn("runs only while the model class is created", caught.exception.faultString)
                self.assertEqual(caught.exception.faultCode, 4)  # Odoo's code for AccessError
                self.record.invalidate_recordset()
                self.assertEqual((self.record.number, self.record.name), (self.number, "Voucher"))
