from odoo import models

from .bill_type import BILL_TYPE


class IrSequence(models.Model):
    _inherit = "ir.sequence"

    def next_by_code(self, sequence_code, sequence_date=None):
        """The bill types' sequence gives only numbers that no bill type holds
        (archived ones included): an administrator may have corrected a number
        to one the sequence had still to give, or restarted the sequence. A
        taken number is drawn and passed over, so that the next create does not
        meet it again (a no_gap sequence would otherwise offer it for ever)."""
        number = super().next_by_code(sequence_code, sequence_date=sequence_date)
        if sequence_code != BILL_TYPE or not number:
            return number
        bill_types = self.env[BILL_TYPE].sudo().with_context(active_test=False)
        # Each number passed over is held by a distinct bill type, so this many
        # draws always reach a free one.
        for _taken in range(bill_types.search_count([])):
            if not bill_types.search([("number", "=", number)], limit=1):
                break
            number = super().next_by_code(sequence_code, sequence_date=sequence_date)
        return number
