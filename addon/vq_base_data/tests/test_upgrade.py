import ast

import polib
import psycopg2

from odoo.tools import file_path, mute_logger
from odoo.exceptions import ValidationError
from odoo.tests import TransactionCase, tagged

from ..models.bill_type import NUMBER_KEY_INDEX
from .common import MODEL, check_an_upgrade_keeps_the_admin_link_removed


# Run by `python3 -m harness upgrade` after an upgrade from the last release, on the
# users and records that the release's database had (made by the harness before the upgrade).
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

    def test_what_the_shop_set_on_the_access_rules_is_kept(self):
        """Made again after the groups, the rules keep what the release's
        administrator had set on them (the harness set it and says what)."""
        changed = ast.literal_eval(self.env["ir.config_parameter"].sudo().get_param("vq_test.release_access"))
        self.assertIn("access_yv_bill_type_user", changed)
        for name, values in changed.items():
            rule = self.env.ref(f"vq_base_data.{name}").sudo()
            with self.subTest(rule=name):
                self.assertEqual({field: rule[field] for field in values}, values)
        user = self.env.ref("vq_base_data.access_yv_bill_type_user").sudo()
        self.assertEqual((user.active, user.perm_read, user.perm_write, user.perm_create), (True, True, True, True))

    @mute_logger("odoo.sql_db")
    def test_stored_numbers_read_as_they_are_and_look_alikes_are_kept(self):
        """Stored numbers are normalised where that makes them like no other;
        look-alikes stay as the release stored them (the upgrade names them),
        the later ones marked and left out of the database's constraint."""
        records = self.env[MODEL].search([("name", "in", ("Look", "Alike", "Solo"))])
        self.assertEqual(sorted(records.mapped(lambda r: (r.name, r.number, r.number_kept_alike))),
                         [("Alike", "look-1", True), ("Look", "LOOK-1", False), ("Solo", "SOLO-1", False)])
        self.env.cr.execute("SELECT conname FROM pg_constraint WHERE conrelid = 'yv_bill_type'::regclass")
        constraints = {name for (name,) in self.env.cr.fetchall()}
        self.assertLessEqual({"yv_bill_type_number_unique", "yv_bill_type_number_key_unique"}, constraints)
        # The index that the check of given numbers probes, made by the upgrade.
        self.cr.execute("SELECT 1 FROM pg_indexes WHERE tablename = 'yv_bill_type' AND indexname = %s",
                        [NUMBER_KEY_INDEX])
        self.assertTrue(self.cr.fetchone())
        # No third look-alike: by the app, nor by the database.
        with self.assertRaisesRegex(ValidationError, "Look-1 is already used"), self.cr.savepoint():
            self.env[MODEL].create({"name": "Third", "number": "Look-1"})
        solo = records.filtered(lambda r: r.name == "Solo")
        with self.assertRaises(psycopg2.IntegrityError), self.cr.savepoint():
            self.cr.execute("UPDATE yv_bill_type SET number = 'Look-1' WHERE id = %s", [solo.id])
        # A number of its own clears the mark.
        alike = records.filtered(lambda r: r.name == "Alike")
        alike.write({"number": "ALIKE-2"})
        self.assertFalse(alike.number_kept_alike)

    def test_the_app_s_texts_are_this_version_s_in_every_installed_language(self):
        """Odoo's update keeps a text's old translation; the app's changed
        help must come in Chinese as in English."""
        entries = {e.msgid: e.msgstr for e in polib.pofile(file_path("vq_base_data/i18n/zh_CN.po"))}
        group = self.env.ref("vq_base_data.group_bill_type_manager")
        english = group.with_context(lang="en_US").comment
        self.assertIn(english, entries)
        self.assertEqual(group.with_context(lang="zh_CN").comment, entries[english])

    def test_access_rules_are_this_version_s_made_after_the_groups(self):
        """The model's rules are those of security/ir_model_access.xml alone
        (the first release's rule for Settings administrators gone), each
        with an external id newer than its group's: Odoo's uninstall removes
        an app's records newest external id first, and a rule still holding
        its group makes the group's deletion fail."""
        rules = self.env["ir.model.access"].sudo().with_context(active_test=False).search(
            [("model_id.model", "=", MODEL)])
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
