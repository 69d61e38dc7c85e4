"""Odoo uninstalls an app's records newest external id first, and an access
rule holds on to its group: a rule whose external id is older than its group's
must go first, or the group's deletion fails and the group stays. The release
before the app's access levels (4b975ff) made the rule access_yv_bill_type_user
for the internal users; the upgrade that made the groups pointed that old rule
at the new "User" group, so every database upgraded from it had such a rule.

So the app's access rules go here with their external ids, and this upgrade's
data makes them again after the groups, as a fresh install has them. What the
shop set on them (Active, the four permissions) is kept aside, and
post-migrate.py sets it on the new rules."""
import logging

_logger = logging.getLogger(__name__)


def migrate(cr, version):
    if not version:
        return
    cr.execute("""
        CREATE TEMP TABLE vq_base_data_access_kept AS
        SELECT d.name, a.active, a.perm_read, a.perm_write, a.perm_create, a.perm_unlink
          FROM ir_model_access a JOIN ir_model_data d ON d.res_id = a.id
         WHERE d.module = 'vq_base_data' AND d.model = 'ir.model.access'
    """)
    cr.execute("""
        DELETE FROM ir_model_access WHERE id IN (
            SELECT res_id FROM ir_model_data WHERE module = 'vq_base_data' AND model = 'ir.model.access')
    """)
    rules = cr.rowcount
    cr.execute("DELETE FROM ir_model_data WHERE module = 'vq_base_data' AND model = 'ir.model.access'")
    _logger.info("vq_base_data %s: %d access rules to be made again after the groups", version, rules)
