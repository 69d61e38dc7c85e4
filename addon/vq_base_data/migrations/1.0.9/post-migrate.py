"""Odoo's update loads a language's translations only where a text has none
yet, so the app's changed texts kept their old translation (the Administrator
level's help in Chinese stayed 1.0.7's). The app's own terms are loaded again
over what is there, in every installed language."""
import logging

from odoo import SUPERUSER_ID, api

_logger = logging.getLogger(__name__)


def migrate(cr, version):
    if not version:
        return
    env = api.Environment(cr, SUPERUSER_ID, {})
    module = env["ir.module.module"].search([("name", "=", "vq_base_data")])
    module._update_translations(overwrite=True)
    _logger.info("vq_base_data %s: the app's texts loaded again in every installed language", version)
