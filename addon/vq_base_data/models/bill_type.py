from odoo import api, fields, models
from odoo.exceptions import AccessError
from odoo.models import MetaModel

from .cbase import cbase

# Explicit, so that the import is visibly used (only this call reads it).
cbase.patch_meta_model({"MetaModel": MetaModel})

BILL_TYPE = "yv.bill.type"


def _refuse_unless_class_creation(attrs, cls=type):
    """The hook entries are public methods of the model, so Odoo serves them over
    RPC, where the first argument is a recordset. They may only run from the
    class-creation hook: with the class body's own dict (and the new class)."""
    if not (type(attrs) is dict and attrs.get("_name") == BILL_TYPE
            and isinstance(cls, type) and (cls is type or cls._name == BILL_TYPE)):
        # Not translated: at class creation no environment (and so no language)
        # reaches here.
        raise AccessError(  # pylint: disable=translation-required
            "Bill-type set-up runs only while the model class is created.")


class BillType(models.Model):
    _name = BILL_TYPE
    _description = "Bill Type"
    _order = "number, id"
    # A many-to-one search finds a bill type by its number too; it shows its name.
    _rec_names_search = ["name", "number"]

    # Called with the class body before the class exists: adds `number` and `name`.
    def dynamic_init_fields(attrs):
        _refuse_unless_class_creation(attrs)
        cbase.setup_demo_fields({"fields": fields, "attrs": attrs})

    # Called with the new class: sets its `create`. `__name__` becomes the
    # create's `__module__`, which Odoo names in its log.
    def dynamic_init_method(cls, attrs):
        _refuse_unless_class_creation(attrs, cls)
        cbase.setup_demo_methods({"__name__": __name__, "api": api, "cls": cls})
