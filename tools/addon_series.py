"""The addon's source rewritten for one Odoo series, in place: what `make
addon` does to each series' folder, and the upgrade runs to each release's
folder (harness/odoo_host/upgrade.py). No third-party import: the Odoo harness
runs on Debian's python3."""
import re
from pathlib import Path

# 19.0 puts a privilege between an application's category and its groups.
IN_CATEGORY = '<field name="category_id" ref="module_category_bill_types"/>'
PRIVILEGE = f'''    <record id="privilege_bill_types" model="res.groups.privilege">
        <field name="name">Bill Types</field>
        {IN_CATEGORY}
    </record>

    <record id="group_bill_type_user"'''
CATEGORY_TERM = "#: model:ir.module.category,name:vq_base_data.module_category_bill_types\n"
PRIVILEGE_TERM = "#: model:res.groups.privilege,name:vq_base_data.privilege_bill_types\n"


class NotThisShape(Exception):
    """The folder is not the addon this rewriting knows."""


def for_series(folder, series):
    """FOLDER (an addon folder, vq_base_data) made that series' own: the
    series in front of the manifest's version; from 18.0 the list view named
    "list" where 17.0 says "tree"; from 19.0 the privilege, and its name in
    each language as the category's (where the folder has groups at all: the
    first release had none)."""
    folder = Path(folder)
    manifest = folder / "__manifest__.py"
    text, n = re.subn(r'("version": ")(\d+\.\d+\.\d+)(")', rf"\g<1>{series}.\g<2>\g<3>", manifest.read_text())
    if n != 1:
        raise NotThisShape(f"no three-part version in {manifest}")
    manifest.write_text(text)
    if series != "17.0":
        views = folder / "views" / "bill_type_views.xml"
        text = re.sub(r"<tree(?=[\s>])", "<list", views.read_text()).replace("</tree>", "</list>")
        views.write_text(text.replace(">tree,form<", ">list,form<"))
    groups = folder / "security" / "groups.xml"
    if series >= "19.0" and groups.exists():
        text = groups.read_text()
        if text.count(IN_CATEGORY) != 2:
            raise NotThisShape(f"{groups} does not have the groups this layout expects")
        text = text.replace(IN_CATEGORY, '<field name="privilege_id" ref="privilege_bill_types"/>')
        groups.write_text(text.replace('    <record id="group_bill_type_user"', PRIVILEGE, 1))
        for po in sorted((folder / "i18n").glob("*.po*")):
            text = po.read_text()
            if text.count(CATEGORY_TERM) > 1:
                raise NotThisShape(f"{po} names the app's category more than once")
            po.write_text(text.replace(CATEGORY_TERM, CATEGORY_TERM + PRIVILEGE_TERM))
