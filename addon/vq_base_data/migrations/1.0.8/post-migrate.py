"""The access rules made again after the groups (pre-migrate.py) get what the
shop had set on them: an administrator may have switched a rule off or
changed its permissions, and an upgrade must not give that access back."""
import logging

_logger = logging.getLogger(__name__)


def migrate(cr, version):
    if not version:
        return
    cr.execute("SELECT to_regclass('pg_temp.vq_base_data_access_kept')")
    if not cr.fetchone()[0]:
        return
    cr.execute("""
        UPDATE ir_model_access a
           SET active = k.active, perm_read = k.perm_read, perm_write = k.perm_write,
               perm_create = k.perm_create, perm_unlink = k.perm_unlink
          FROM ir_model_data d, vq_base_data_access_kept k
         WHERE d.module = 'vq_base_data' AND d.model = 'ir.model.access' AND d.res_id = a.id AND d.name = k.name
    """)
    _logger.info("vq_base_data %s: the shop's settings kept on %d access rules", version, cr.rowcount)
    cr.execute("DROP TABLE vq_base_data_access_kept")
