from odoo import api, fields, models, release
from odoo.exceptions import ValidationError

SERIES = release.version_info[0]
UNIQUE_NUMBER = "EXCLUDE (number WITH =) WHERE (number <> '/')"


class BillType(models.Model):
    """vq_base_data as ordinary Python: the same fields, numbering and unique
    numbers, so that the benchmark weighs the compiled module alone (what the
    addon adds for the web client, its labels and access levels, costs a
    create nothing)."""
    _name = "yv.bill.type"
    _description = "Bill Type"
    _order = "number, id"

    number = fields.Char(string="编码", readonly=True, copy=False)
    name = fields.Char(string="名称", required=True)
    active = fields.Boolean(default=True)

    if SERIES < 19:
        _sql_constraints = [("number_unique", UNIQUE_NUMBER, "Another bill type already has this number.")]
    else:
        _number_unique = models.Constraint(UNIQUE_NUMBER, "Another bill type already has this number.")

    def _number_one(self, vals):
        if not vals.get("number"):
            vals["number"] = self.env["ir.sequence"].next_by_code("yv.bill.type") or "/"
        return vals

    if SERIES < 19:
        @api.model
        def create(self, vals):
            return super().create(self._number_one(vals))
    else:
        # As vq_base_data on 19.0: each dict numbered and created on its own.
        @api.model_create_multi
        def create(self, vals_list):
            return self.browse().concat(*(super(BillType, self).create(self._number_one(vals))
                                          for vals in vals_list))

    def _refuse_taken_numbers(self, numbers, others=None):
        numbers = [n for n in numbers if n and n != "/"]
        twice = next((n for i, n in enumerate(numbers) if n in numbers[:i]), None)
        if twice is None and numbers:
            domain = [("number", "in", numbers)] + ([("id", "not in", others.ids)] if others else [])
            taken = self.sudo().with_context(active_test=False).search(domain, limit=1)
            twice = taken.number if taken else None
        if twice is not None:
            raise ValidationError(f"The number {twice} is already used by another bill type.")

    def _create(self, data_list):
        self._refuse_taken_numbers([data["stored"].get("number") for data in data_list])
        return super()._create(data_list)

    def write(self, vals):
        if vals.get("number"):
            self._refuse_taken_numbers([vals["number"]] * len(self), others=self)
        return super().write(vals)
