"""The addon as it is shipped: a folder per Odoo series, and a wheel of it.

    odoo_addon.py layout SERIES BINARY OUT
        OUT/vq_base_data: the addon's source for SERIES, with BINARY inside
    odoo_addon.py wheel ADDON_DIR PLATFORM OUT
        OUT/odoo_addon_vq_base_data-<version>-cp311-cp311-<PLATFORM>.whl

The wheel is what the ecosystem's addon wheels are (its metadata comes from
manifestoo-core, as theirs does), except that it carries a binary: it is a
platform wheel for CPython 3.11, with the files under odoo/addons/<addon>/.
"""
import argparse
import re
import shutil
import sys
from pathlib import Path

from docutils.core import publish_parts
from manifestoo_core.metadata import metadata_from_addon_dir
from wheel.wheelfile import WheelFile

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "addon" / "vq_base_data"
SERIES = ("17.0", "18.0", "19.0")


def layout(series, binary, out):
    if series not in SERIES:
        sys.exit(f"odoo_addon: Odoo {series} is not supported (only {', '.join(SERIES)})")
    target = Path(out) / SOURCE.name
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    shutil.copy2(binary, target)

    manifest = target / "__manifest__.py"
    text, n = re.subn(r'("version": ")(\d+\.\d+\.\d+)(")', rf"\g<1>{series}.\g<2>\g<3>", manifest.read_text())
    if n != 1:
        sys.exit(f"odoo_addon: no three-part version in {manifest}")
    manifest.write_text(text)

    # Module Info shows an application's static/description/index.html only
    # (its README is for non-applications), so the README becomes that page.
    page = publish_parts((SOURCE / "README.rst").read_text(), writer_name="html5",
                         settings_overrides={"embed_stylesheet": False, "file_insertion_enabled": False,
                                             "raw_enabled": False})
    (target / "static" / "description" / "index.html").write_text(page["html_body"])

    if series != "17.0":
        # Odoo 18 and later call the list view "list" where 17 calls it "tree".
        views = target / "views" / "bill_type_views.xml"
        text = views.read_text()
        text = text.replace("<tree>", "<list>").replace("</tree>", "</list>")
        text = text.replace(">tree,form<", ">list,form<")
        views.write_text(text)
    if series >= "19.0":
        # 19.0 puts a privilege between an application's category and its
        # groups; Settings / Users shows the privileges.
        groups = target / "security" / "groups.xml"
        text = groups.read_text()
        in_category = '<field name="category_id" ref="module_category_bill_types"/>'
        if text.count(in_category) != 2:
            sys.exit(f"odoo_addon: {groups} does not have the groups this layout expects")
        text = text.replace(in_category, '<field name="privilege_id" ref="privilege_bill_types"/>')
        text = text.replace('    <record id="group_bill_type_user"', f'''    <record id="privilege_bill_types" model="res.groups.privilege">
        <field name="name">Bill Types</field>
        {in_category}
    </record>

    <record id="group_bill_type_user"''', 1)
        groups.write_text(text)
    print(f"odoo_addon: {target} for Odoo {series}")


def wheel(addon_dir, platform, out):
    addon_dir = Path(addon_dir).resolve()
    if not list(addon_dir.glob("vq_base_data_cbase*.so")):
        sys.exit(f"odoo_addon: {addon_dir} holds no binary")
    # The version is the manifest's as it stands: no git-derived suffix.
    meta = metadata_from_addon_dir(addon_dir, {"post_version_strategy_override": "none"})
    name = meta["Name"].replace("-", "_")
    tag = f"cp311-cp311-{platform}"
    dist_info = f"{name}-{meta['Version']}.dist-info"
    Path(out).mkdir(parents=True, exist_ok=True)
    path = Path(out) / f"{name}-{meta['Version']}-{tag}.whl"
    with WheelFile(path, "w") as whl:
        for file in sorted(addon_dir.rglob("*")):
            if file.is_file() and "__pycache__" not in file.parts:
                whl.write(file, f"odoo/addons/{addon_dir.name}/{file.relative_to(addon_dir)}")
        whl.writestr(f"{dist_info}/METADATA", meta.as_string())
        whl.writestr(f"{dist_info}/WHEEL",
                     f"Wheel-Version: 1.0\nGenerator: vq_base_data_cbase\nRoot-Is-Purelib: false\nTag: {tag}\n")
        whl.writestr(f"{dist_info}/top_level.txt", "odoo\n")
    print(f"odoo_addon: {path}")


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("layout")
    p.add_argument("series")
    p.add_argument("binary")
    p.add_argument("out")
    p = sub.add_parser("wheel")
    p.add_argument("addon_dir")
    p.add_argument("platform")
    p.add_argument("out")
    args = parser.parse_args()
    if args.command == "layout":
        layout(args.series, args.binary, args.out)
    else:
        wheel(args.addon_dir, args.platform, args.out)


if __name__ == "__main__":
    main()
