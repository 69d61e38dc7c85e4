from odoo import api, fields, models


class BillTypeBatch(models.Model):
    _name = "yv.bill.type.batch"
    _description = "Bill Type (batch create)"

    number = fields.Char(string="编码", readonly=True, copy=False)
    name = fields.Char(string="名称", required=True)

    @api.model_create_multi
    def create(self, vals_list):
        for vals in vals_list:
            if not vals.get("number"):
                vals["number"] = self.env["ir.sequence"].next_by_code("yv.bill.type") or "/"
        return super().create(vals_list)
