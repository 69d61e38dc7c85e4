import psycopg2
import threading
import time

from odoo import SUPERUSER_ID, api
from odoo.exceptions import UserError
from odoo.sql_db import db_connect
from odoo.tests import TransactionCase, new_test_user, tagged
from odoo.tools import mute_logger

from ..models import bill_type
from .common import message

MODEL = "yv.bill.type"


@tagged("post_install", "-at_install")
class TestNumberingNeverJams(TransactionCase):
    """A create never meets a number that its caller did not give: the
    sequence passes over numbers that bill types already hold, on both of
    Odoo's implementations, however they came to be held."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.BillType = cls.env[MODEL]
        cls.sequence = cls.env.ref("vq_base_data.seq_yv_bill_type")
        cls.clerk = new_test_user(cls.env, login="jam_clerk", groups="vq_base_data.group_bill_type_user")
        cls.app_admin = new_test_user(cls.env, login="jam_manager", groups="vq_base_data.group_bill_type_manager")

    def upcoming(self, ahead=0):
        seq = self.sequence
        seq.invalidate_recordset(["number_next_actual"])
        return seq.get_next_char(seq.number_next_actual + ahead)

    def use(self, implementation, number_next=None):
        """As Settings does it; without NUMBER_NEXT, carried over as the fault run does."""
        seq = self.sequence
        seq.invalidate_recordset(["number_next_actual"])
        seq.write({"implementation": implementation,
                   "number_next": seq.number_next_actual if number_next is None else number_next})

    def assertAllUnique(self):
        numbers = self.BillType.with_context(active_test=False).search([]).mapped("number")
        self.assertEqual(len(numbers), len(set(numbers)), numbers)

    def test_numbers_corrected_ahead_of_the_sequence_are_passed_over(self):
        for implementation in ("standard", "no_gap"):
            with self.subTest(implementation=implementation):
                self.use(implementation)
                ahead = [self.upcoming(0), self.upcoming(1)]
                # An administrator corrects two saved bill types to the next two
                # numbers; one of them is then archived, and keeps its number.
                corrected = self.BillType.create([{"name": "Was X", "number": f"X-{implementation}-1"},
                                                  {"name": "Was Y", "number": f"X-{implementation}-2"}])
                for record, number in zip(corrected.with_user(self.app_admin), ahead):
                    record.write({"number": number})
                corrected[1].action_archive()
                after = self.upcoming(2)
                made = self.BillType.with_user(self.clerk).create([{"name": "Next"}, {"name": "After"}])
                self.assertEqual(made[0].number, after)
                self.assertNotIn(made[1].number, ahead)
                # ...and they stay passed over: the following create is plain.
                following = self.upcoming()
                self.assertEqual(self.BillType.with_user(self.clerk).create({"name": "Plain"}).number, following)
                self.assertAllUnique()

    def test_a_sequence_restarted_by_a_switch_of_implementation_goes_on_past_the_numbers_held(self):
        for implementation in ("no_gap", "standard"):
            with self.subTest(implementation=implementation):
                held = self.BillType.create([{"name": f"Held {i}"} for i in range(3)])
                # Switched in Settings without carrying the next number over.
                self.use(implementation, number_next=1)
                made = self.BillType.with_user(self.clerk).create([{"name": "First after"}, {"name": "Second after"}])
                self.assertTrue(all(n.startswith("BT") for n in made.mapped("number")), made.mapped("number"))
                self.assertFalse(set(made.mapped("number")) & set(held.mapped("number")))
                self.assertAllUnique()

    def test_a_free_number_is_the_sequence_s_own(self):
        """Nothing changes where the sequence's number is free: one draw each."""
        for implementation in ("standard", "no_gap"):
            with self.subTest(implementation=implementation):
                self.use(implementation)
                expected = [self.upcoming(i) for i in range(3)]
                made = self.BillType.create([{"name": "A"}, {"name": "B"}, {"name": "C"}])
                self.assertEqual(made.mapped("number"), expected)

    def test_a_run_of_held_numbers_longer_than_the_bound_is_refused_with_the_way_out(self):
        self.patch(bill_type, "MAX_REDRAWS", 3)
        for implementation in ("standard", "no_gap"):
            with self.subTest(implementation=implementation):
                self.use(implementation)
                self.BillType.create([{"name": f"Ahead {i}", "number": self.upcoming(i)} for i in range(4)])
                with self.assertRaises(UserError) as refused, self.cr.savepoint():
                    self.BillType.with_user(self.clerk).create({"name": "Jammed"})
                self.assertEqual(str(refused.exception), message("redrawn", "en_US", 3))

    def test_no_number_past_the_sequence_s_width(self):
        """Numbers sort as text: BT100000 would stand between BT00003 and BT99998.
        The last case's prefix ends in the year's digits, beside the number's."""
        for implementation, padding, prefix in (("standard", 5, "BT"), ("no_gap", 4, "BT"), ("standard", 3, "BT%(y)s")):
            with self.subTest(implementation=implementation, prefix=prefix):
                self.sequence.write({"padding": padding, "prefix": prefix})
                self.use(implementation, number_next=10 ** padding - 1)
                shown = self.sequence.get_next_char(0)[:-padding]
                last = shown + "9" * padding
                self.assertEqual(self.BillType.with_user(self.clerk).create({"name": "Last"}).number, last)
                count = self.BillType.search_count([])
                with self.assertRaises(UserError) as refused, self.cr.savepoint():
                    self.BillType.with_user(self.clerk).create([{"name": "Too wide"}])
                self.assertEqual(str(refused.exception), message("past width", "en_US", padding, f"{shown}1{'0' * padding}"))
                self.assertEqual(self.BillType.search_count([]), count)
                # The way out that the message names.
                self.sequence.padding = padding + 1
                self.assertEqual(len(self.BillType.with_user(self.clerk).create({"name": "Wider"}).number),
                                 len(shown) + padding + 1)
                # An administrator's own numbers are theirs, any width.
                given = f"BT1234567-{implementation}-{padding}"
                self.assertEqual(self.BillType.create({"name": "Given", "number": given}).number, given)
        self.sequence.write({"padding": 5, "prefix": "BT"})

    def test_other_sequences_are_untouched(self):
        other = self.env["ir.sequence"].create({"name": "Other", "code": "vq.other", "prefix": "BT", "padding": 5})
        taken = self.BillType.create({"name": "Holds it", "number": other.get_next_char(other.number_next_actual)})
        self.assertEqual(self.env["ir.sequence"].next_by_code("vq.other"), taken.number)


@tagged("post_install", "-at_install")
class TestNumberTakenMeanwhile(TransactionCase):
    """A number that another transaction takes while a create waits on it: the
    create draws again, as it does for a number held before; a number the
    caller gave stays refused. Real transactions, committed, and cleaned up."""

    def setUp(self):
        super().setUp()
        self.db = db_connect(self.env.cr.dbname)
        self.made = []
        self.addCleanup(self.clean_up)
        with self.committed() as env:
            sequence = env.ref("vq_base_data.seq_yv_bill_type")
            self.kept = {"implementation": sequence.implementation, "number_next": sequence.number_next_actual}
            self.clerk = new_test_user(env, login="meanwhile_clerk", groups="vq_base_data.group_bill_type_user").id
            self.made.append(("res.users", self.clerk))

    def committed(self):
        test = self

        class Committed:
            def __enter__(self):
                self.cr = test.db.cursor()
                return api.Environment(self.cr, SUPERUSER_ID, {})

            def __exit__(self, kind, *_):
                (self.cr.commit if kind is None else self.cr.rollback)()
                self.cr.close()
        return Committed()

    def clean_up(self):
        with self.committed() as env:
            for model, record_id in reversed(self.made):
                env[model].browse(record_id).exists().unlink()
            sequence = env.ref("vq_base_data.seq_yv_bill_type")
            sequence.write(self.kept)

    def correct_then_commit_later(self, implementation, number_given=False):
        """An administrator's correction to the sequence's next number, held
        uncommitted 2 s while the clerk creates; the clerk's outcome."""
        with self.committed() as env:
            sequence = env.ref("vq_base_data.seq_yv_bill_type")
            sequence.write({"implementation": implementation, "number_next": sequence.number_next_actual})
            upcoming = sequence.get_next_char(sequence.number_next_actual)
            record = env["yv.bill.type"].create({"name": "To correct", "number": f"WAS-{implementation}"})
            self.made.append(("yv.bill.type", record.id))
        admin_cr = self.db.cursor()
        try:
            admin = api.Environment(admin_cr, SUPERUSER_ID, {})
            admin["yv.bill.type"].browse(record.id).write({"number": upcoming})
            admin.flush_all()
            timer = threading.Timer(2, admin_cr.commit)
            timer.start()
            started = time.monotonic()
            try:
                with self.committed() as env:
                    clerk = env["yv.bill.type"].with_user(self.clerk)
                    if number_given:  # an administrator's create, then
                        made = env["yv.bill.type"].create({"name": "Given", "number": upcoming})
                    else:
                        made = clerk.create({"name": "Meanwhile"})
                    self.made.append(("yv.bill.type", made.id))
                    return upcoming, made.number, time.monotonic() - started
            finally:
                timer.join()
        finally:
            admin_cr.close()

    def test_a_create_that_gave_no_number_draws_again(self):
        for implementation in ("standard", "no_gap"):
            # No ERROR line: a drawn number found held is no error.
            with self.subTest(implementation=implementation), self.assertNoLogs("odoo.sql_db", "ERROR"):
                upcoming, number, waited = self.correct_then_commit_later(implementation)
                self.assertNotEqual(number, upcoming)
                self.assertTrue(number.startswith("BT"), number)
                self.assertGreater(waited, 1.5)  # it did wait on the correction

    @mute_logger("odoo.sql_db")
    def test_a_number_given_and_taken_meanwhile_is_still_refused(self):
        with self.assertRaises(psycopg2.IntegrityError):
            self.correct_then_commit_later("standard", number_given=True)
