"""The build and release tools, for make and CI; what the harness and the
tests import of them (pythons, addon_series, addon_example) is imported from
here. pythons.py and addon_example.py also run as scripts; odoo_addon and
release run as python3 -m tools.<name>."""
