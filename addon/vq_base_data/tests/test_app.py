import functools

from lxml import etree

from odoo import release
from odoo.exceptions import AccessError, ValidationError
from odoo.tests import TransactionCase, new_test_user, tagged
from odoo.tools import file_path

from .common import check_an_upgrade_keeps_the_admin_link_removed, message

SERIES = release.version_info[0]
MODEL = "yv.bill.type"
NUMBER_REFUSAL = "Only the app's administrators may give or change a bill type's Number."
LANGS = ("en_US", "zh_CN")


def may(model, operation):
    """Model-level access; 18.0 deprecates check_access_rights for has_access."""
    if release.version_info[0] >= 18:
        return model.has_access(operation)
    return model.check_access_rights(operation, raise_exception=False)


@tagged("post_install", "-at_install")
class TestApp(TransactionCase):
    """What an administrator meets in Apps, who may do what, and how a bill type
    is found by its number."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.BillType = cls.env["yv.bill.type"]
        cls.clerk = new_test_user(cls.env, login="app_clerk", groups="vq_base_data.group_bill_type_user")
        cls.app_admin = new_test_user(cls.env, login="app_manager", groups="vq_base_data.group_bill_type_manager")
        cls.settings_admin = new_test_user(cls.env, login="app_admin", groups="base.group_user,base.group_system")
        cls.outsider = new_test_user(cls.env, login="app_outsider", groups="base.group_user")
        cls.portal = new_test_user(cls.env, login="app_portal", groups="base.group_portal")

    def test_listed_as_an_application_with_icon_and_description(self):
        module = self.env["ir.module.module"].search([("name", "=", "vq_base_data")])
        self.assertTrue(module.application)
        self.assertEqual(module.shortdesc, "Bill Types")
        self.assertEqual(module.category_id.name, "Base Data")
        self.assertEqual(module.icon, "/vq_base_data/static/description/icon.png")
        self.assertIn("may also delete bill types, correct a saved bill type's", module.description_html)  # the README
        menu = self.env.ref("vq_base_data.yv_bill_type_menu_root")
        self.assertFalse(menu.parent_id)
        self.assertEqual(menu.web_icon, "vq_base_data,static/description/icon.png")
        with open(file_path("vq_base_data/static/description/icon.png"), "rb") as icon:
            self.assertEqual(icon.read(8), b"\x89PNG\r\n\x1a\n")

    def test_access_by_group(self):
        record = self.BillType.create({"name": "Invoice"})
        cases = [
            # user, read, write, create, unlink
            (self.clerk, True, True, True, False),
            (self.app_admin, True, True, True, True),
            (self.settings_admin, True, True, True, True),
            (self.outsider, False, False, False, False),  # internal, the app taken away
            (self.portal, False, False, False, False),
        ]
        for user, *expected in cases:
            with self.subTest(user=user.login):
                model = self.BillType.with_user(user)
                allowed = [may(model, op) for op in ("read", "write", "create", "unlink")]
                self.assertEqual(allowed, expected)
        with self.assertRaises(AccessError):
            record.with_user(self.clerk).unlink()
        record.with_user(self.settings_admin).unlink()
        self.assertFalse(record.exists())

    def test_only_the_app_groups_have_rules(self):
        rules = self.env["ir.model.access"].search([("model_id.model", "=", "yv.bill.type")])
        self.assertEqual(len(rules), 2)
        self.assertEqual(set(rules.group_id.ids), {self.env.ref("vq_base_data.group_bill_type_user").id,
                                                   self.env.ref("vq_base_data.group_bill_type_manager").id})

    def test_access_levels_in_settings_users(self):
        user, manager = (self.env.ref(f"vq_base_data.group_bill_type_{g}") for g in ("user", "manager"))
        self.assertEqual((user.name, manager.name), ("User", "Administrator"))
        category = self.env.ref("vq_base_data.module_category_bill_types")
        self.assertEqual(category.name, "Bill Types")
        if release.version_info[0] >= 19:  # Settings / Users shows privileges
            self.assertEqual(user.privilege_id, manager.privilege_id)
            self.assertEqual(user.privilege_id.category_id, category)
        else:
            self.assertEqual(user.category_id | manager.category_id, category)
        self.assertIn(user, manager.implied_ids)
        self.assertTrue(self.settings_admin.has_group("vq_base_data.group_bill_type_manager"))
        self.assertFalse(self.clerk.has_group("vq_base_data.group_bill_type_manager"))

    def test_the_settings_administrators_link_stays_as_set_by_an_upgrade(self):
        check_an_upgrade_keeps_the_admin_link_removed(self)

    def test_internal_users_have_the_app_by_default(self):
        # Made as Settings / Users makes one: the default groups of new users.
        newcomer = self.env["res.users"].create({"name": "Newcomer", "login": "app_newcomer"})
        self.assertTrue(newcomer.has_group("vq_base_data.group_bill_type_user"))
        self.assertTrue(self.env.ref("base.user_admin").has_group("vq_base_data.group_bill_type_manager"))
        # The install gave every internal user that was there the User level.
        internal = self.env["res.users"].search([("share", "=", False), ("create_date", "<", self.clerk.create_date)])
        self.assertTrue(internal)
        self.assertTrue(all(u.has_group("vq_base_data.group_bill_type_user") for u in internal))

    def test_only_app_administrators_may_import_numbers(self):
        for user, importable in ((self.clerk, False), (self.app_admin, True), (self.settings_admin, True)):
            with self.subTest(user=user.login):
                described = self.BillType.with_user(user).fields_get(["number"], ["readonly"])
                self.assertEqual(described["number"]["readonly"], not importable)
        done = self.BillType.with_user(self.app_admin).load(["name", "number"], [["Imported", "OLD-7"], ["Other", ""]])
        self.assertFalse(done["messages"], done["messages"])
        imported = self.BillType.browse(done["ids"])
        self.assertEqual(imported[0].number, "OLD-7")
        self.assertTrue(imported[1].number.startswith("BT"))
        refused = self.BillType.with_user(self.app_admin).load(["name", "number"], [["Again", "OLD-7"]])
        self.assertFalse(refused["ids"])
        self.assertIn("OLD-7", refused["messages"][0]["message"])

    def test_name_search_matches_number_and_name(self):
        invoice = self.BillType.create({"name": "Invoice", "number": "BT07001"})
        receipt = self.BillType.create({"name": "Receipt BT07001-copy", "number": "BT07002"})
        other = self.BillType.create({"name": "Voucher", "number": "BT07003"})
        cases = [
            ("BT07001", invoice | receipt),   # the number, and a name holding it
            ("BT07003", other),
            ("Invoice", invoice),
            ("bt0700", invoice | receipt | other),
            ("nothing like it", self.BillType),
        ]
        for term, expected in cases:
            with self.subTest(term=term):
                found = self.BillType.browse([rid for rid, _name in self.BillType.name_search(term, limit=None)])
                self.assertEqual(found, expected)
        # The display name stays the name.
        self.assertEqual(dict(self.BillType.name_search("BT07003")), {other.id: "Voucher"})
        self.assertEqual(other.display_name, "Voucher")


@tagged("post_install", "-at_install")
class TestWhoGivesNumbers(TransactionCase):
    """The form shows the number read-only; the server itself refuses a number
    given or changed by anyone below the app's Administrator level, on every
    way into a bill type, and never lets a record lose its number."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.BillType = cls.env["yv.bill.type"]
        cls.clerk = new_test_user(cls.env, login="numbers_clerk", groups="vq_base_data.group_bill_type_user")
        cls.app_admin = new_test_user(cls.env, login="numbers_manager", groups="vq_base_data.group_bill_type_manager")
        cls.settings_admin = new_test_user(cls.env, login="numbers_admin", groups="base.group_user,base.group_system")
        cls.record = cls.BillType.create({"name": "Invoice", "number": "KEEP-1"})

    def ways_in(self, model, prefix):
        """(way, number, action): each action gives its own number, as `model`'s
        user. `load` reports a refusal in its messages instead of raising it."""
        record = self.record.with_env(model.env)
        ways = [
            ("create", lambda n: model.create({"name": "Given", "number": n})),
            ("batch create", lambda n: model.create([{"name": "First"}, {"name": "Given", "number": n}])),
            ("write", lambda n: record.write({"number": n})),
            ("write with the name", lambda n: record.write({"name": "Renamed", "number": n})),
            ("copy", lambda n: record.copy({"number": n})),
            ("load", lambda n: model.load(["name", "number"], [["Imported", n]])),
            ("load onto the record", lambda n: model.load([".id", "number"], [[str(record.id), n]])),
            ("web_save of a new one", lambda n: model.web_save({"name": "Saved", "number": n}, {"number": {}})),
            ("web_save", lambda n: record.web_save({"number": n}, {"number": {}})),
        ]
        return [(way, f"{prefix}-{i}", functools.partial(give, f"{prefix}-{i}")) for i, (way, give) in enumerate(ways)]

    def outcome(self, action):
        """The refusal's message, or None where it went through."""
        try:
            with self.cr.savepoint():
                result = action()
        except AccessError as error:
            return str(error)
        if isinstance(result, dict) and result.get("messages"):
            return " ".join(message["message"] for message in result["messages"])
        return None

    def holders(self, number):
        return self.BillType.with_context(active_test=False).search([("number", "=", number)])

    def test_a_clerk_gives_no_number(self):
        count = self.BillType.search_count([])
        for way, number, action in self.ways_in(self.BillType.with_user(self.clerk), "CLERK"):
            with self.subTest(way=way):
                self.assertEqual(self.outcome(action), NUMBER_REFUSAL)
                self.assertFalse(self.holders(number))
                self.record.invalidate_recordset()
                self.assertEqual((self.record.number, self.record.name), ("KEEP-1", "Invoice"))
        self.assertEqual(self.BillType.search_count([]), count)

    def test_administrators_and_the_system_give_numbers(self):
        givers = [
            ("app administrator", self.BillType.with_user(self.app_admin)),
            ("Settings administrator", self.BillType.with_user(self.settings_admin)),
            ("sudo in a clerk's code", self.BillType.with_user(self.clerk).sudo()),
        ]
        for giver, model in givers:
            for way, number, action in self.ways_in(model, f"GIVEN-{model.env.uid}-{model.env.su}"):
                with self.subTest(giver=giver, way=way):
                    self.assertIsNone(self.outcome(action))
                    self.assertEqual(len(self.holders(number)), 1)

    def test_what_a_clerk_still_does(self):
        clerk_model = self.BillType.with_user(self.clerk)
        record = self.record.with_user(self.clerk)
        made = [
            clerk_model.create({"name": "No number"}),
            *clerk_model.create([{"name": "False", "number": False}, {"name": "Empty", "number": ""}]),
            record.copy(),
            clerk_model.browse(clerk_model.load(["name"], [["Imported"]])["ids"]),
            clerk_model.browse(clerk_model.web_save({"name": "Saved"}, {"number": {}})[0]["id"]),
        ]
        for made_one in made:
            with self.subTest(name=made_one.name):
                self.assertTrue(made_one.number.startswith("BT"), made_one.number)
        # Its own number written back unchanged, with a change of name, is no change of number.
        record.write({"name": "Renamed", "number": "KEEP-1"})
        record.web_save({"name": "Renamed again"}, {"number": {}})
        self.assertEqual((self.record.number, self.record.name), ("KEEP-1", "Renamed again"))

    def test_the_views_let_administrators_alone_correct_a_saved_number(self):
        """The list (edited in place, each row opening its form) and the form
        as each user gets them: one number field, text for a clerk, an input
        for an administrator once the bill type is saved."""
        list_type = "tree" if SERIES < 18 else "list"
        cases = [(self.clerk, "1"), (self.app_admin, "not id"), (self.settings_admin, "not id")]
        for user, readonly in cases:
            for view_type in (list_type, "form"):
                with self.subTest(user=user.login, view=view_type):
                    arch = etree.fromstring(self.BillType.with_user(user).get_view(view_type=view_type)["arch"])
                    self.assertEqual([n.get("readonly") for n in arch.iter("field") if n.get("name") == "number"],
                                     [readonly])
                    if view_type == list_type:
                        self.assertEqual([arch.get(a) for a in ("editable", "multi_edit", "open_form_view")],
                                         ["bottom", "1", "1"])
                    else:  # the label's tooltip says who corrects a number
                        helps = [n.get("help") for n in arch.iter("field") if n.get("name") == "number"]
                        self.assertEqual(len(helps), 1)
                        self.assertIn("you may correct" if readonly != "1" else "Only the app's administrators may",
                                      helps[0])

    def test_no_record_loses_its_number(self):
        both = self.record | self.BillType.create({"name": "Receipt"})
        numbers = both.mapped("number")
        emptied = "A bill type's Number cannot be emptied."
        cases = [
            # who, the records as theirs, the error, its message
            ("clerk", both.with_user(self.clerk), AccessError, NUMBER_REFUSAL),
            ("app administrator", both.with_user(self.app_admin), ValidationError, emptied),
            ("superuser", both, ValidationError, emptied),
        ]
        for who, records, error, message in cases:
            for empty in (False, "", None):
                with self.subTest(who=who, empty=empty):
                    with self.assertRaisesRegex(error, message), self.cr.savepoint():
                        records.write({"number": empty})
                    both.invalidate_recordset()
                    self.assertEqual(both.mapped("number"), numbers)
        with self.assertRaisesRegex(ValidationError, emptied), self.cr.savepoint():
            self.record.with_user(self.app_admin).web_save({"number": False}, {"number": {}})
        self.record.invalidate_recordset()
        self.assertEqual(self.record.number, "KEEP-1")


@tagged("post_install", "-at_install")
class TestImport(TransactionCase):
    """What the import dialog gets from the server for a file of bill types: the
    columns it maps, and the messages that its Test shows (by the column where
    a message names a field), in the user's language."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.env["res.lang"]._activate_lang("zh_CN")
        cls.env["ir.module.module"].search([("name", "=", "vq_base_data")])._update_translations(["zh_CN"])
        cls.BillType = cls.env[MODEL].with_context(active_test=False)
        cls.clerk = new_test_user(cls.env, login="import_clerk", groups="vq_base_data.group_bill_type_user")
        cls.app_admin = new_test_user(cls.env, login="import_manager", groups="vq_base_data.group_bill_type_manager")
        cls.BillType.create({"name": "Held", "number": "HELD-1"})

    def run_import(self, user, csv, lang="en_US", dryrun=True, batch=None):
        """(the fields the columns are mapped to, the result) of CSV imported
        by USER as the dialog does it: the preview's own mapping, then Test
        (dryrun) or Import; BATCH: (rows skipped, rows imported), as the
        dialog's batch option sends them."""
        importer = self.env["base_import.import"].with_user(user).with_context(lang=lang).create({
            "res_model": MODEL, "file": csv.encode(), "file_type": "text/csv", "file_name": "bill_types.csv"})
        options = {"quoting": '"', "separator": ",", "has_headers": True}
        preview = importer.parse_preview(dict(options))
        if batch:
            options.update(skip=batch[0], limit=batch[1])
        self.assertNotIn("error", preview)
        fields = ["/".join(preview["matches"][i]) if preview["matches"].get(i) else False
                  for i in range(len(preview["headers"]))]
        return fields, importer.execute_import(fields, [h.lower() for h in preview["headers"]], options, dryrun=dryrun)

    def errors(self, result):
        return [(m["message"], m.get("field"), m["rows"]["from"]) for m in result["messages"] if m["type"] == "error"]

    def test_a_clerk_s_numbers_are_mapped_then_refused_by_the_column(self):
        count = self.BillType.search_count([])
        for lang in LANGS:
            for dryrun in (True, False):
                with self.subTest(lang=lang, dryrun=dryrun):
                    fields, result = self.run_import(self.clerk, "Name,Number\nFirst,CLK-1\nPlain,\nSecond,CLK-2\n",
                                                     lang, dryrun)
                    self.assertEqual(fields, ["name", "number"])
                    # Rows 0 and 2 give numbers; the dialog groups the two under the Number column.
                    refusal = message("refusal", lang)
                    self.assertEqual(self.errors(result), [(refusal, "number", 0), (refusal, "number", 2)])
                    self.assertFalse(result["ids"])
                    self.assertEqual(self.BillType.search_count([]), count)
                    # A file whose only number is on its 3rd row: refused there alone.
                    _fields, result = self.run_import(self.clerk, "Name,Number\nA,\nB,\nC,CLK-3\n", lang, dryrun)
                    self.assertEqual(self.errors(result), [(refusal, "number", 2)])

    def test_a_clerk_s_empty_number_column_still_imports(self):
        fields, result = self.run_import(self.clerk, "Name,Number\nPlain,\n", dryrun=False)
        self.assertEqual((fields, result["messages"]), (["name", "number"], []))
        self.assertTrue(self.BillType.browse(result["ids"]).number.startswith("BT"))

    def test_numbers_given_twice_or_taken_are_said_so_by_the_column_with_their_rows(self):
        """One sentence per number, naming the file's rows as the dialog counts
        them under a column, in one message that the Number column shows whole."""
        cases = [
            ("given twice", "Name,Number\nFirst,X-9\nSecond,X-9\nThird,Y-1\n",
             [("repeated on rows", "X-9", {"en_US": "1 and 2", "zh_CN": "1 和 2"})], 0),
            ("taken", "Name,Number\nAgain,HELD-1\nNew,NEW-1\n", [("taken on row", "HELD-1", "1")], 0),
            # The administrator's file of the report: a taken number on the 4th row.
            ("both", "Name,Number\nA,N-1\nB,\nC,N-2\nD,HELD-1\nE,N-2\n",
             [("repeated on rows", "N-2", {"en_US": "3 and 5", "zh_CN": "3 和 5"}), ("taken on row", "HELD-1", "4")], 2),
        ]
        for case, csv, sentences, first_row in cases:
            for lang in LANGS:
                with self.subTest(case=case, lang=lang):
                    fields, result = self.run_import(self.app_admin, csv, lang)
                    self.assertEqual(fields, ["name", "number"])
                    # Chinese sentences follow one another with no space.
                    expected = {"en_US": " ", "zh_CN": ""}[lang].join(
                        message(kind, lang, number, rows if isinstance(rows, str) else rows[lang])
                        for kind, number, rows in sentences)
                    self.assertEqual(self.errors(result), [(expected, "number", first_row)])
        self.assertFalse(self.BillType.search([("number", "in", ("X-9", "Y-1", "N-1", "N-2"))]))
        _fields, result = self.run_import(self.app_admin, "Name,Number\nNew,NEW-1\nAlso new,NEW-2\n", dryrun=False)
        self.assertEqual(result["messages"], [])
        self.assertEqual(self.BillType.browse(result["ids"]).mapped("number"), ["NEW-1", "NEW-2"])

    def test_one_bad_row_is_refused_for_its_own_fault_alone(self):
        """The rows that come before a failing one in a batch got numbers from
        the sequence; Odoo tries them again one by one, and a clerk must not be
        taken then for someone who gave numbers. A typo is no ERROR line in
        the server's log."""
        for user in (self.clerk, self.app_admin):
            for lang in LANGS:
                with self.subTest(user=user.login, lang=lang), self.assertNoLogs("odoo.sql_db", "ERROR"):
                    result = self.BillType.with_user(user).with_context(lang=lang).load(
                        ["name"], [["A1"], ["A2"], [""], ["A4"]])
                    self.assertEqual([(m["rows"]["from"], m.get("field")) for m in result["messages"]], [(2, "name")])
                    # Odoo's message, naming the field as the interface does (名称 is also the module's own label).
                    said = result["messages"][0]["message"]
                    self.assertIn("Name" if lang == "en_US" else "名称", said)
                    self.assertTrue(lang != "en_US" or "名称" not in said, said)
                    # The dialog's route: a file whose one row has no name.
                    fields, result = self.run_import(user, "name,active\n,1\n", lang)
                    self.assertEqual(fields, ["name", "active"])
                    errors = self.errors(result)
                    self.assertEqual([(field, row) for _text, field, row in errors], [("name", 0)])
                    self.assertNotIn(message("refusal", lang), errors[0][0])

    def test_a_batch_of_the_dialog_names_the_rows_of_the_file(self):
        """The dialog's batch option: rows 4 to 6 of a 6-row file."""
        csv = "Name,Number\nA,B-1\nB,B-2\nC,B-3\nD,HELD-1\nE,B-5\nF,B-5\n"
        for lang in LANGS:
            with self.subTest(lang=lang):
                _fields, result = self.run_import(self.app_admin, csv, lang, batch=(3, 3))
                expected = {"en_US": " ", "zh_CN": ""}[lang].join([
                    message("taken on row", lang, "HELD-1", "4"),
                    message("repeated on rows", lang, "B-5", {"en_US": "5 and 6", "zh_CN": "5 和 6"}[lang])])
                self.assertEqual(self.errors(result), [(expected, "number", 0)])

    def test_a_number_taken_since_the_sequence_gave_it_does_not_stop_an_import(self):
        sequence = self.env.ref("vq_base_data.seq_yv_bill_type")
        upcoming = sequence.get_next_char(sequence.number_next_actual)
        self.BillType.create({"name": "Corrected ahead", "number": upcoming})
        _fields, result = self.run_import(self.clerk, "Name\nFirst\nSecond\n", dryrun=False)
        self.assertEqual(result["messages"], [])
        self.assertNotIn(upcoming, self.BillType.browse(result["ids"]).mapped("number"))

    def test_an_import_without_a_language_names_fields_in_the_user_s(self):
        result = self.BillType.with_user(self.clerk).with_context(lang=None).load(["name"], [[""]])
        text = result["messages"][0]["message"]
        self.assertIn("'Name'", text)
        self.assertNotIn("名称", text)


    def test_a_tested_import_gives_its_numbers_back_with_no_gap_only(self):
        sequence = self.env.ref("vq_base_data.seq_yv_bill_type")
        for implementation, given_back in (("standard", False), ("no_gap", True)):
            with self.subTest(implementation=implementation):
                sequence.invalidate_recordset(["number_next_actual"])
                sequence.write({"implementation": implementation, "number_next": sequence.number_next_actual})
                before = sequence.number_next_actual
                _fields, result = self.run_import(self.clerk, "Name\nA\nB\n")
                self.assertEqual(result["messages"], [])
                sequence.invalidate_recordset(["number_next_actual"])
                self.assertEqual(sequence.number_next_actual == before, given_back)
