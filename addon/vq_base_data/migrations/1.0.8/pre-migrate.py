"""Odoo uninstalls an app's records newest external id first, and an access
rule holds on to its group: a rule whose external id is older than its group's
must go first, or the group's deletion fails and the group stays. The release
before the app's access levels (4b975ff) made the rule access_yv_bill_type_user
for the internal users; the upgrade that made the groups pointed that old rule
at the new "User" group, so every database upgraded from it had such a rule.

The app's access rules hold nothing of the shop's (each upgrade writes them
again from security/ir.model.access.csv), so they go here with their external
ids, and this upgrade's data makes them again after the groups, as a fresh
install has them."""
import logging

_logger = logging.getLogger(__name__)


def migrate(cr, version):
    if not version:
        return
    cr.execute("""
        DELETE FROM ir_model_access WHERE id IN (
            SELECT res_id FROM ir_model_data WHERE module = 'vq_base_data' AND model = 'ir.model.access')
    """)
    rules = cr.rowcount
    cr.execute("DELETE FROM ir_model_data WHERE module = 'vq_base_data' AND model = 'ir.model.access'")
    _logger.info("vq_base_data %s: %d access rules to be made again after the groups", version, rules)
