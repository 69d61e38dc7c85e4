from odoo import api, fields, models, release

SERIES = release.version_info[0]
UNIQUE_NUMBER = "EXCLUDE (number WITH =) WHERE (number <> '/')"
# The app's second constraint, on numbers that read the same (case and spaces aside).
UNIQUE_NUMBER_KEY = ("EXCLUDE ((lower(regexp_replace(number, '\\s', '', 'g'))) WITH =)"
                     " WHERE (number <> '/' AND number_kept_alike IS NOT TRUE)")


class BillType(models.Model):
    """The bill type as a bare Odoo model: the app's fields, numbered from the
    same sequence, each dict created on its own as the module's create does,
    and the same constraint refusing a taken number; none of the app's checks,
    access levels or numbering rules. Installed in a database of its own."""
    _name = "yv.bill.type"
    _description = "Bill Type"
    _order = "number, id"

    number = fields.Char(string="编码", readonly=True, copy=False)
    name = fields.Char(string="名称", required=True)
    active = fields.Boolean(default=True)
    number_kept_alike = fields.Boolean(readonly=True, copy=False, index="btree_not_null")

    if SERIES < 19:
        _sql_constraints = [("number_unique", UNIQUE_NUMBER, "Another bill type already has this number."),
                            ("number_key_unique", UNIQUE_NUMBER_KEY, "Another bill type already has this number.")]
    else:
        _number_unique = models.Constraint(UNIQUE_NUMBER, "Another bill type already has this number.")
        _number_key_unique = models.Constraint(UNIQUE_NUMBER_KEY, "Another bill type already has this number.")

    def _number_one(self, vals):
        if not vals.get("number"):
            vals["number"] = self.env["ir.sequence"].next_by_code("yv.bill.type") or "/"
        return vals

    if SERIES < 19:
        @api.model
        def create(self, vals):
            return super().create(self._number_one(vals))
    else:
        # As the app's create on 19.0: each dict numbered and created on its own.
        @api.model_create_multi
        def create(self, vals_list):
            return self.browse().concat(*(super(BillType, self).create(self._number_one(vals))
                                          for vals in vals_list))
