from odoo import Command
from odoo.modules.module import get_manifest
from odoo.tests import TransactionCase, new_test_user, tagged
from odoo.tools.convert import convert_file

MODEL = "yv.bill.type"


def load_data_again(env):
    """What an upgrade of the addon does with its data: every data file of the
    manifest, loaded again in update mode (noupdate records left alone)."""
    for filename in get_manifest("vq_base_data")["data"]:
        convert_file(env, "vq_base_data", filename, {}, mode="update", noupdate=False)


def check_an_upgrade_keeps_the_admin_link_removed(case):
    """Settings administrators are the app's administrators until an
    administrator unlinks the two; an upgrade then leaves them unlinked."""
    system = case.env.ref("base.group_system")
    manager = case.env.ref("vq_base_data.group_bill_type_manager")
    case.assertIn(manager, system.implied_ids)
    before = new_test_user(case.env, login="admin_before_unlink", groups="base.group_user,base.group_system")
    case.assertTrue(before.has_group("vq_base_data.group_bill_type_manager"))
    system.write({"implied_ids": [Command.unlink(manager.id)]})
    load_data_again(case.env)
    case.assertNotIn(manager, system.implied_ids)
    after = new_test_user(case.env, login="admin_after_unlink", groups="base.group_user,base.group_system")
    case.assertFalse(after.has_group("vq_base_data.group_bill_type_manager"))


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

    def test_a_later_upgrade_keeps_access_as_the_administrators_set_it(self):
        check_an_upgrade_keeps_the_admin_link_removed(self)

    def test_access_rules_are_this_version_s_made_after_the_groups(self):
        """The model's rules are those of security/ir.model.access.csv alone
        (the first release's rule for Settings administrators gone), each
        with an external id newer than its group's: Odoo's uninstall removes
        an app's records newest external id first, and a rule still holding
        its group makes the group's deletion fail."""
        rules = self.env["ir.model.access"].sudo().search([("model_id.model", "=", MODEL)])
        data = self.env["ir.model.data"].sudo()
        rows = {(d.model, d.res_id): d for d in data.search([("module", "=", "vq_base_data"),
                                                              ("model", "in", ("ir.model.access", "res.groups"))])}
        self.assertEqual(sorted(rows[("ir.model.access", r.id)].name for r in rules),
                         ["access_yv_bill_type_manager", "access_yv_bill_type_user"])
        for rule in rules:
            with self.subTest(rule=rule.name):
                group = rows[("res.groups", rule.group_id.id)]
                self.assertGreater(rows[("ir.model.access", rule.id)].id, group.id)

    def test_labels_after_the_upgrade(self):
        desc = self.env[MODEL].with_context(lang="en_US").fields_get(["number", "name"], ["string"])
        self.assertEqual((desc["number"]["string"], desc["name"]["string"]), ("Number", "Name"))
