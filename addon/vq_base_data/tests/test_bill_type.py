import os

import psycopg2

from odoo.tests import TransactionCase, tagged
from odoo.tools import mute_logger

from ..models import cbase as cbase_loader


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
        desc = self.BillType.fields_get(["number", "name"], ["string", "type", "readonly", "required"])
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
        records = self.BillType.create([{"name": "A"}, {"name": "B", "number": "KEEP"}, {"name": "C"}, {"name": "D"}])
        self.assertEqual(records.mapped("number"), [expected[0], "KEEP", expected[1], expected[2]])
        self.assertEqual(records.mapped("name"), ["A", "B", "C", "D"])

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
        self.assertEqual(duplicate.name, "Original")

    @mute_logger("odoo.sql_db")
    def test_name_is_required(self):
        with self.assertRaises(psycopg2.IntegrityError):
            with self.cr.savepoint():
                self.BillType.create({"number": "X"})

    def test_create_names_its_module(self):
        create = type(self.BillType).create
        self.assertEqual(create.__module__, "odoo.addons.vq_base_data.models.bill_type")
        self.assertEqual(create._api, "model_create")

    def test_other_models_are_unaffected(self):
        Partner = self.env["res.partner"]
        self.assertNotIn("number", Partner._fields)
        self.assertNotEqual(type(Partner).create.__module__, "odoo.addons.vq_base_data.models.bill_type")
        before = self.expected_next()
        partner = Partner.create({"name": "Someone"})
        self.assertEqual(partner.name, "Someone")
        self.assertEqual(self.expected_next(), before)

    def test_binary_comes_from_the_addon_folder_when_it_is_there(self):
        addon_dir = os.path.dirname(os.path.dirname(os.path.abspath(cbase_loader.__file__)))
        in_addon = [f for f in os.listdir(addon_dir) if f.startswith("vq_base_data_cbase") and f.endswith(".so")]
        module = cbase_loader.cbase
        if in_addon:
            self.assertEqual(module.__name__, "odoo.addons.vq_base_data.vq_base_data_cbase")
            self.assertEqual(os.path.dirname(module.__file__), addon_dir)
        else:
            self.assertEqual(module.__name__, "vq_base_data_cbase")
            self.assertNotEqual(os.path.dirname(module.__file__), addon_dir)
        self.assertEqual(module.__version__, "1.0.7")
