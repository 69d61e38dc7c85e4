import inspect
import os

import psycopg2
from lxml import etree

from odoo import api, release
from odoo.exceptions import ValidationError
from odoo.tests import TransactionCase, new_test_user, tagged
from odoo.tools import SQL, mute_logger
from odoo.tools.safe_eval import safe_eval

from .. import cbase as cbase_loader
from ..models.bill_type import NUMBER_KEY_INDEX, NUMBERING_API, BillType
from ..number_text import normalize_number
from .common import message

SERIES = release.version_info[0]


@tagged("post_install", "-at_install")
class TestBillType(TransactionCase):

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.BillType = cls.env["yv.bill.type"]
        cls.sequence = cls.env.ref("vq_base_data.seq_yv_bill_type")

    def expected_next(self, ahead=0):
        """The number the sequence will give `ahead` calls from now, without using it up."""
        seq = self.sequence
        seq.invalidate_recordset(["number_next_actual"])  # computed from PostgreSQL's sequence
        return seq.get_next_char(seq.number_next_actual + ahead)

    def test_fields_as_odoo_describes_them(self):
        # As a clerk (an app administrator's number is importable), with no
        # language: the module's own labels.
        clerk = new_test_user(self.env, login="fields_clerk", groups="vq_base_data.group_bill_type_user")
        desc = self.BillType.with_user(clerk).fields_get(["number", "name"], ["string", "type", "readonly", "required"])
        self.assertEqual(desc, {
            "number": {"string": "编码", "type": "char", "readonly": True, "required": False},
            "name": {"string": "名称", "type": "char", "readonly": False, "required": True},
        })
        self.assertFalse(self.BillType._fields["number"].copy)
        self.assertTrue(self.BillType._fields["name"].copy)

    def test_number_from_the_sequence_when_not_given(self):
        for missing in ({}, {"number": False}, {"number": ""}, {"number": None}):
            with self.subTest(missing=missing):
                expected = self.expected_next()
                vals = dict(missing, name="Invoice")
                record = self.BillType.create(vals)
                self.assertEqual(record.number, expected)
                self.assertEqual(vals["number"], expected)  # written into the caller's vals

    def test_given_number_is_kept_and_uses_no_sequence_number(self):
        before = self.expected_next()
        record = self.BillType.create({"number": "MANUAL-1", "name": "Receipt"})
        self.assertEqual(record.number, "MANUAL-1")
        self.assertEqual(self.expected_next(), before)

    def test_batch_create_numbers_each_record(self):
        expected = [self.expected_next(i) for i in range(3)]
        vals_list = [{"name": "A"}, {"name": "B", "number": "KEEP"}, {"name": "C"}, {"name": "D"}]
        records = self.BillType.create(vals_list)
        self.assertEqual(records.mapped("number"), [expected[0], "KEEP", expected[1], expected[2]])
        self.assertEqual(records.mapped("name"), ["A", "B", "C", "D"])
        # The caller's dicts get their numbers, as a single create's does.
        self.assertEqual([vals["number"] for vals in vals_list], records.mapped("number"))
        self.assertEqual(self.BillType.create([]), self.BillType)

    def test_odoo_api_alone_gives_the_module_create_a_list_from_19(self):
        """What the addon's own `api` is for: with Odoo's, the module's create
        receives a list on 19.0, and fails on its first `vals.get`."""
        class Probe:
            pass
        cbase_loader.cbase.setup_demo_methods({"__name__": __name__, "api": api, "cls": Probe})
        if SERIES < 19:
            self.assertIs(NUMBERING_API, api)
            return
        with self.assertRaisesRegex(AttributeError, "'list' object has no attribute 'get'"):
            Probe.create(self.BillType, [{"name": "A"}])
        self.assertIsNot(NUMBERING_API, api)

    def test_slash_without_the_sequence(self):
        self.sequence.unlink()
        record = self.BillType.create({"name": "No sequence"})
        self.assertEqual(record.number, "/")

    def test_copy_gets_a_new_number(self):
        original = self.BillType.create({"name": "Original"})
        expected = self.expected_next()
        duplicate = original.copy()
        self.assertEqual(duplicate.number, expected)
        self.assertNotEqual(duplicate.number, original.number)
        self.assertEqual(duplicate.name, "Original (copy)")
        self.assertEqual(original.copy({"name": "Named"}).name, "Named")

    def test_archived_types_are_hidden_not_deleted(self):
        kept = self.BillType.create({"name": "Retired type", "number": "ARCH-1"})
        kept.action_archive()
        self.assertFalse(self.BillType.search([("id", "=", kept.id)]))
        self.assertFalse([r for r, _ in self.BillType.name_search("Retired type")])
        self.assertEqual(self.BillType.with_context(active_test=False).search([("number", "=", "ARCH-1")]), kept)
        # Its number stays taken while it is archived.
        with self.assertRaises(ValidationError), self.cr.savepoint():
            self.BillType.create({"name": "New", "number": "ARCH-1"})
        kept.action_unarchive()
        self.assertEqual(self.BillType.search([("number", "=", "ARCH-1")]), kept)

    def test_the_search_box_finds_a_name_or_a_number(self):
        """The search view's first field, the one that Enter searches."""
        arch = self.BillType.get_view(view_type="search")["arch"]
        first = etree.fromstring(arch).find("field")
        self.assertEqual(first.get("name"), "name")
        invoice = self.BillType.create({"name": "Invoice", "number": "SRCH-1"})
        receipt = self.BillType.create({"name": "Receipt", "number": "SRCH-2"})
        for term, expected in (("Invoice", invoice), ("srch-2", receipt), ("SRCH", invoice | receipt)):
            with self.subTest(term=term):
                domain = safe_eval(first.get("filter_domain"), {"self": term})
                self.assertEqual(self.BillType.search(domain), expected)

    def test_name_is_required_in_the_caller_s_language(self):
        """Odoo's own message would name the field by the module's label (名称)."""
        for lang in ("en_US", "zh_CN"):
            self.env["res.lang"]._activate_lang(lang)
            self.env["ir.module.module"].search([("name", "=", "vq_base_data")])._update_translations([lang])
            for vals in ({"number": "X"}, {"name": False}, {"name": ""}):
                with self.subTest(lang=lang, vals=vals), self.cr.savepoint():
                    with self.assertRaises(ValidationError) as caught:
                        self.BillType.with_context(lang=lang).create(vals)
                    self.assertEqual(str(caught.exception), message("no name", lang))
        # The database keeps what slips past it out.
        with mute_logger("odoo.sql_db"), self.assertRaises(psycopg2.IntegrityError), self.cr.savepoint():
            self.cr.execute("INSERT INTO yv_bill_type (number, active) VALUES ('NONAME', true)")

    def test_create_names_its_module_and_takes_what_odoo_gives(self):
        # The module's create, and the registry's, which checks given numbers before it.
        for create in (BillType.create, type(self.BillType).create):
            with self.subTest(create=create.__qualname__):
                self.assertEqual(create.__module__, "odoo.addons.vq_base_data.models.bill_type")
                if SERIES < 19:
                    self.assertEqual(create._api, "model_create")
                else:
                    # As Odoo's own creates: a batch create whose JSON-2 argument is vals_list.
                    self.assertTrue(create._api_model)
                    self.assertEqual(list(inspect.signature(create).parameters), ["self", "vals_list"])
        self.assertIsNot(BillType.create, type(self.BillType).create)

    def test_other_models_are_unaffected(self):
        Partner = self.env["res.partner"]
        self.assertNotIn("number", Partner._fields)
        self.assertNotEqual(type(Partner).create.__module__, "odoo.addons.vq_base_data.models.bill_type")
        before = self.expected_next()
        partner = Partner.create({"name": "Someone"})
        self.assertEqual(partner.name, "Someone")
        self.assertEqual(self.expected_next(), before)

    def test_binary_comes_from_the_addon_folder_when_it_is_there(self):
        addon_dir = os.path.dirname(os.path.abspath(cbase_loader.__file__))
        in_addon = [f for f in os.listdir(addon_dir) if f.startswith("vq_base_data_cbase") and f.endswith(".so")]
        module = cbase_loader.cbase
        if in_addon:
            self.assertEqual(module.__name__, "odoo.addons.vq_base_data.vq_base_data_cbase")
            self.assertEqual(os.path.dirname(module.__file__), addon_dir)
        else:
            self.assertEqual(module.__name__, "vq_base_data_cbase")
            self.assertNotEqual(os.path.dirname(module.__file__), addon_dir)
        self.assertEqual(module.__version__, "1.0.7")


@tagged("post_install", "-at_install")
class TestUniqueNumber(TransactionCase):
    """Two bill types never share a number, however it is given; "/" (no
    sequence) may repeat."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.BillType = cls.env["yv.bill.type"]
        cls.taken = cls.BillType.create({"name": "Invoice", "number": "CODE-1"})
        cls.other = cls.BillType.create({"name": "Receipt", "number": "CODE-2"})

    def assertRefused(self, number):
        return self.assertRaisesRegex(ValidationError, f"The number {number} is already used by another bill type")

    def test_a_taken_number_is_refused(self):
        cases = [
            # case, the number the refusal names, what is tried
            ("create", "CODE-1", lambda: self.BillType.create({"name": "Copy", "number": "CODE-1"})),
            ("batch with a taken one", "CODE-2",
             lambda: self.BillType.create([{"name": "A"}, {"name": "B", "number": "CODE-2"}])),
            ("batch giving one twice", "NEW",
             lambda: self.BillType.create([{"name": "A", "number": "NEW"}, {"name": "B", "number": "NEW"}])),
            ("write", "CODE-1", lambda: self.other.write({"number": "CODE-1"})),
            ("write onto two", "CODE-3", lambda: (self.taken | self.other).write({"number": "CODE-3"})),
        ]
        count = self.BillType.search_count([])
        for case, number, action in cases:
            with self.subTest(case=case), self.assertRefused(number), self.cr.savepoint():
                action()
        self.assertEqual(self.BillType.search_count([]), count)
        self.assertEqual((self.taken.number, self.other.number), ("CODE-1", "CODE-2"))

    def test_own_number_and_free_numbers_are_accepted(self):
        self.taken.write({"number": "CODE-1", "name": "Invoice (renamed)"})
        self.other.write({"number": "CODE-9"})
        self.assertEqual(self.BillType.create({"name": "Freed", "number": "CODE-2"}).number, "CODE-2")

    def test_the_slash_is_the_module_s_alone(self):
        """"/" marks a record made while the sequence was missing; given, it
        would blank a number in effect (writing "" is refused)."""
        slash = message("slash", "en_US")
        cases = [
            ("create", lambda n: self.BillType.create({"name": "S", "number": n})),
            ("batch", lambda n: self.BillType.create([{"name": "A"}, {"name": "S", "number": n}])),
            ("write", lambda n: self.other.write({"number": n})),
            ("load", lambda n: self.BillType.load(["name", "number"], [["S", n]])),
        ]
        count = self.BillType.search_count([])
        for way, attempt in cases:
            for number in ("/", " / ", "\uff0f"):  # the last: a full-width slash
                with self.subTest(way=way, number=number):
                    try:
                        with self.cr.savepoint():
                            result = attempt(number)
                            said = {m["message"] for m in result["messages"]} if way == "load" else result
                    except ValidationError as error:
                        said = {str(error)}
                    self.assertEqual(said, {slash})
        self.assertEqual(self.BillType.search_count([]), count)
        self.assertEqual(self.other.number, "CODE-2")
        # Without the sequence the module's create still writes it, any number of times.
        self.env.ref("vq_base_data.seq_yv_bill_type").code = "vq.elsewhere"
        made = self.BillType.create([{"name": "S1"}, {"name": "S2"}])
        self.assertEqual(made.mapped("number"), ["/", "/"])
        made[0].write({"name": "S1 renamed", "number": "/"})  # its own number, unchanged

    def test_numbers_that_read_the_same_are_one_number(self):
        """What a person reads: invisible characters, compatibility forms,
        surrounding spaces, case and spaces inside are no part of a number."""
        self.BillType.create({"name": "Held", "number": "BT77017"})
        lookalikes = ["BT77017\u200b", "\u200bBT77017", "\ufeffBT77017", "bt77017", "BT 77017",
                      "\uff22\uff34\uff17\uff17\uff10\uff11\uff17", "BT77017\u00a0", "B\u200dT77017"]
        for number in lookalikes:
            for way, give in (
                ("create", lambda n: self.BillType.create({"name": "Twin", "number": n})),
                ("write", lambda n: self.other.write({"number": n})),
            ):
                with self.subTest(number=number, way=way), self.assertRefused(normalize_number(number)), \
                        self.cr.savepoint():
                    give(number)
            with self.subTest(number=number, way="load"):
                result = self.BillType.load(["name", "number"], [["Twin", number]])
                self.assertEqual([m["message"] for m in result["messages"]],
                                 [message("taken on row", "en_US", normalize_number(number), "1")])
        self.assertEqual(len(self.BillType.name_search("BT77017")), 1)
        # Given in full-width forms, a number is stored in plain ones.
        self.assertEqual(self.BillType.create({"name": "Wide", "number": "\uff22\uff34\uff11"}).number, "BT1")

    def test_given_numbers_are_looked_up_by_an_index(self):
        """An import's batch of numbers is checked by probes of an index in a
        large table: planned without statistics of the key, the check read
        every row (36 ms for 500 numbers at 100,000 rows, growing with the
        table). A look-alike that an upgrade kept (outside the database's
        constraint) is found by the same probes."""
        self.cr.execute("""INSERT INTO yv_bill_type (number, name, active)
                           SELECT 'IX' || lpad(i::text, 7, '0'), 'indexed ' || i, true
                           FROM generate_series(1, 100000) i""")
        self.cr.execute("UPDATE yv_bill_type SET number = 'KEPT 1', number_kept_alike = true WHERE number = 'IX0000007'")
        self.cr.execute("ANALYZE yv_bill_type")
        for count in (1, 500):
            with self.subTest(keys=count):
                self.cr.execute(SQL("EXPLAIN %s", self.BillType._held_keys_query([f"gx-{i}" for i in range(count)], [])))
                plan = "\n".join(line for (line,) in self.cr.fetchall())
                self.assertIn(NUMBER_KEY_INDEX, plan)
                self.assertNotIn("Seq Scan", plan)
        with self.assertRefused("kept1"), self.cr.savepoint():
            self.BillType.create([{"name": f"New {i}", "number": f"NEW-{i}"} for i in range(499)]
                                 + [{"name": "Kept", "number": "kept1"}])

    @mute_logger("odoo.sql_db")
    def test_the_database_refuses_look_alikes_that_slip_past_the_check(self):
        self.BillType.create({"name": "Held", "number": "LOOK-1"})
        for number in ("look-1", "LOOK -1"):
            with self.subTest(number=number), self.assertRaises(psycopg2.IntegrityError), self.cr.savepoint():
                self.cr.execute("UPDATE yv_bill_type SET number = %s WHERE id = %s", [number, self.other.id])

    def test_surrounding_whitespace_is_no_part_of_a_number(self):
        given = [
            # way, the number given, what is stored
            ("create", lambda n: self.BillType.create({"name": "Spaced", "number": n}), " SP-1 ", "SP-1"),
            ("load", lambda n: self.BillType.browse(self.BillType.load(["name", "number"], [["Loaded", n]])["ids"]),
             "SP-2\t", "SP-2"),
            ("write", lambda n: self.other.write({"number": n}) and self.other, "\nSP-3", "SP-3"),
            ("blank", lambda n: self.BillType.create({"name": "Blank", "number": n}), "   ", None),
        ]
        for way, give, number, stored in given:
            with self.subTest(way=way):
                record = give(number)
                if stored:
                    self.assertEqual(record.number, stored)
                else:  # nothing but spaces: no number given
                    self.assertTrue(record.number.startswith("BT"), repr(record.number))
        for number in ("CODE-1 ", " CODE-1"):
            with self.subTest(number=number), self.assertRefused("CODE-1"), self.cr.savepoint():
                self.BillType.create({"name": "Twin", "number": number})
        result = self.BillType.load(["name", "number"], [["Twin", " CODE-1 "]])
        self.assertEqual([m["message"] for m in result["messages"]], [message("taken on row", "en_US", "CODE-1", "1")])

    @mute_logger("odoo.sql_db")
    def test_the_database_refuses_what_slips_past_the_check(self):
        """Two saves at once both pass the check; the database keeps the second out."""
        with self.assertRaises(psycopg2.IntegrityError), self.cr.savepoint():
            self.cr.execute("UPDATE yv_bill_type SET number = 'CODE-1' WHERE id = %s", [self.other.id])
        self.cr.execute("UPDATE yv_bill_type SET number = '/' WHERE id IN %s", [(self.taken.id, self.other.id)])
