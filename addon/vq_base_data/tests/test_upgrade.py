from odoo.tests import TransactionCase, tagged

MODEL = "yv.bill.type"


# Run by tools/odoo-host after an upgrade from the last release, on the users and
# records that the release's database had (made by the harness before the upgrade).
@tagged("-standard", "vq_upgrade")
class TestUpgradeFromLastRelease(TransactionCase):

    def test_nobody_s_access_changed(self):
        Users = self.env["res.users"].with_context(active_test=False)
        clerk = Users.search([("login", "=", "release_clerk")])
        archived = Users.search([("login", "=", "release_archived_clerk")])
        admin = Users.search([("login", "=", "release_admin")])
        portal = Users.search([("login", "=", "release_portal")])
        self.assertEqual(len(clerk | archived | admin | portal), 4)
        cases = [
            # user, app User, app Administrator
            (clerk, True, False),
            (archived, True, False),
            (admin, True, True),
            (portal, False, False),
        ]
        for user, is_user, is_admin in cases:
            with self.subTest(user=user.login):
                self.assertEqual(user.has_group("vq_base_data.group_bill_type_user"), is_user)
                self.assertEqual(user.has_group("vq_base_data.group_bill_type_manager"), is_admin)
        records = self.env[MODEL].with_user(clerk).search([("name", "=", "From the release")])
        self.assertEqual(records.mapped("number"), ["BT00001"])
        self.assertEqual(self.env[MODEL].with_user(clerk).create({"name": "After"}).number, "BT00002")

    def test_labels_after_the_upgrade(self):
        desc = self.env[MODEL].with_context(lang="en_US").fields_get(["number", "name"], ["string"])
        self.assertEqual((desc["number"]["string"], desc["name"]["string"]), ("Number", "Name"))
