from odoo import Command, api, models

from .bill_type import BILL_TYPE, SERIES


class BillTypeDefaultAccess(models.Model):
    _inherit = BILL_TYPE

    @api.model
    def _grant_default_access(self):
        """Before the app had access levels of its own, every internal user could
        use it, and Settings administrators could do everything. The install or
        upgrade that creates them gives the User level to every internal user
        (archived ones too) and to new internal users by default, and makes
        Settings administrators the app's administrators; later upgrades leave
        who has what to the administrators."""
        user = self.env.ref("vq_base_data.group_bill_type_user").sudo()
        if user.create_date != self.env.cr.now():  # created before this transaction
            return
        # Here rather than in security/groups.xml, which each upgrade loads again.
        manager = self.env.ref("vq_base_data.group_bill_type_manager")
        self.env.ref("base.group_system").sudo().write({"implied_ids": [Command.link(manager.id)]})
        if SERIES >= 19:
            internal = self.env.ref("base.group_user").sudo().with_context(active_test=False).all_user_ids
            user.write({"user_ids": [Command.link(u.id) for u in internal]})
            default = self.env.ref("base.default_user_group", raise_if_not_found=False)
            if default:
                default.sudo().write({"implied_ids": [Command.link(user.id)]})
        else:
            internal = self.env.ref("base.group_user").sudo().with_context(active_test=False).users
            user.write({"users": [Command.link(u.id) for u in internal]})
            template = self.env.ref("base.default_user", raise_if_not_found=False)
            if template:
                template.sudo().write({"groups_id": [Command.link(user.id)]})
