from odoo import api, models
from odoo.addons.base_import.models.base_import import FIELDS_RECURSION_LIMIT

from ..models.bill_type import BILL_TYPE, IMPORT_SKIP, OFFER_NUMBER


class BaseImport(models.TransientModel):
    """The import's columns for bill types include the Number for everyone:
    the import leaves out the fields that fields_get calls read-only, and a
    clerk's Number column would then be dropped without a word, the rows
    numbered from the sequence. Mapped, the numbers reach the server, which
    refuses a clerk's with its reason, by that column."""
    _inherit = "base_import.import"

    @api.model
    def get_fields_tree(self, model, depth=FIELDS_RECURSION_LIMIT):
        if model == BILL_TYPE and not self.env.context.get(OFFER_NUMBER):
            return self.with_context(**{OFFER_NUMBER: True}).get_fields_tree(model, depth=depth)
        return super().get_fields_tree(model, depth=depth)

    def execute_import(self, fields, columns, options, dryrun=False):
        # The load sees only the batch's rows; its messages name rows of the file.
        importer = self
        if self.res_model == BILL_TYPE and options.get("skip"):
            importer = self.with_context(**{IMPORT_SKIP: options["skip"]})
        return super(BaseImport, importer).execute_import(fields, columns, options, dryrun=dryrun)
