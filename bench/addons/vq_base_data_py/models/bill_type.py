from odoo import api, fields, models


class BillType(models.Model):
    _name = "yv.bill.type"
    _description = "Bill Type"
    _order = "number, id"

    number = fields.Char(string="编码", readonly=True, copy=False)
    name = fields.Char(string="名称", required=True)

    @api.model
    def create(self, vals):
        if not vals.get("number"):
            vals["number"] = self.env["ir.sequence"].next_by_code("yv.bill.type") or "/"
        return super().create(vals)
