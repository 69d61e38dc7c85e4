from odoo.tests import TransactionCase, new_test_user, tagged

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

    def test_other_sequences_are_untouched(self):
        other = self.env["ir.sequence"].create({"name": "Other", "code": "vq.other", "prefix": "BT", "padding": 5})
        taken = self.BillType.create({"name": "Holds it", "number": other.get_next_char(other.number_next_actual)})
        self.assertEqual(self.env["ir.sequence"].next_by_code("vq.other"), taken.number)
