"""The compiled module: the copy in this addon's folder if there is one, else the installed one."""
import importlib

_ADDON = __name__.rsplit(".", 2)[0]  # odoo.addons.vq_base_data
_IN_ADDON = _ADDON + ".vq_base_data_cbase"


def load():
    try:
        return importlib.import_module(_IN_ADDON)
    except ModuleNotFoundError as error:
        # Only a missing binary falls through: a binary that is there but fails
        # to load (another CPython, another architecture) must say so.
        if error.name != _IN_ADDON:
            raise
    return importlib.import_module("vq_base_data_cbase")


cbase = load()
