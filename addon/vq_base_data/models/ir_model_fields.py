import functools

import polib

from odoo import models
from odoo.tools import file_path

from .bill_type import BILL_TYPE


@functools.cache
def english_labels():
    """The module's labels (Chinese) and their English, from i18n/en.po."""
    return {entry.msgid: entry.msgstr for entry in polib.pofile(file_path("vq_base_data/i18n/en.po"))
            if entry.msgstr}


class IrModelFields(models.Model):
    _inherit = "ir.model.fields"

    def _reflect_field_params(self, field, model_id):
        """Odoo takes a field's label as its English text, and writes it back at
        each install and upgrade; it loads a language's translation file only
        where that language has no text yet. The module labels the bill type's
        fields in Chinese, so their English text is the one of i18n/en.po.
        A language without a translation of its own shows the English."""
        params = super()._reflect_field_params(field, model_id)
        if field.model_name == BILL_TYPE and field.string in english_labels():
            params["field_description"] = english_labels()[field.string]
        return params
