"""The compiled module: the copy in this addon's folder if there is one, else the installed one.

The folder may hold one binary per CPython, each named with its ABI tag
(vq_base_data_cbase.cpython-311-x86_64-linux-gnu.so), so each Python's import
finds its own and no other.
"""
import importlib
import importlib.machinery
import os
import re

_ADDON = __name__.rsplit(".", 1)[0]  # odoo.addons.vq_base_data
_IN_ADDON = _ADDON + ".vq_base_data_cbase"
_FOLDER = os.path.dirname(os.path.abspath(__file__))
_TAG = re.compile(r"vq_base_data_cbase\.cpython-3(\d+)-(\w+?)-linux-gnu\.so")


def _pythons(names):
    """The CPythons of the binaries so named: "3.10, 3.11 on x86_64"."""
    by_arch = {}
    for m in filter(None, map(_TAG.fullmatch, names)):
        by_arch.setdefault(m[2], []).append(f"3.{m[1]}")
    return "; ".join(f"{', '.join(versions)} on {arch}" for arch, versions in by_arch.items())


def _no_binary_for_this_python():
    shipped = _pythons(sorted(os.listdir(_FOLDER)))
    if not shipped:
        return None
    running = _pythons(["vq_base_data_cbase" + importlib.machinery.EXTENSION_SUFFIXES[0]])
    return ImportError(f"vq_base_data: this Odoo runs on CPython {running}, and the addon's folder {_FOLDER}"
                       f" has the compiled module for CPython {shipped} only; install the addon built for"
                       f" this Python (or vq_base_data_cbase itself into it)", name=_IN_ADDON)


def load():
    try:
        return importlib.import_module(_IN_ADDON)
    except ModuleNotFoundError as error:
        # Only a missing binary falls through: a binary that is there but fails
        # to load (renamed for another CPython or architecture) must say so.
        if error.name != _IN_ADDON:
            raise
    try:
        return importlib.import_module("vq_base_data_cbase")
    except ModuleNotFoundError as error:
        # Binaries for other Pythons only: say which, rather than "No module named".
        wrong_python = _no_binary_for_this_python() if error.name == "vq_base_data_cbase" else None
        if wrong_python is None:
            raise
        raise wrong_python from None


cbase = load()
