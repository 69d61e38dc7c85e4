"""The addon as it is shipped: a folder per Odoo series, and a wheel of it.

    python3 -m tools.odoo_addon layout SERIES BINARY... OUT
        OUT/vq_base_data: the addon's source for SERIES, with the BINARYs inside
    python3 -m tools.odoo_addon wheel ADDON_DIR PLATFORM OUT
        OUT/odoo_addon_vq_base_data-<version>-<pythons>-<pythons>-<PLATFORM>.whl,
        <pythons> being the folder's binaries' tags: cp310.cp311

The wheel is what the ecosystem's addon wheels are (its metadata comes from
manifestoo-core, as theirs does), except that it carries binaries: it is a
platform wheel whose compressed tag set names the CPythons it has a binary for,
so pip installs it into any of them and refuses every other; the files lie
under odoo/addons/<addon>/. Each binary's file name carries its ABI tag
(vq_base_data_cbase.cpython-311-x86_64-linux-gnu.so), so each Python imports
its own from the one folder.

Both come out the same byte for byte from any clone of one commit: fixed modes
(the clone's umask does not show through), and with SOURCE_DATE_EPOCH set
(make sets it from the commit) its time on every file and archive member.
Each is made beside its place and put there whole; one that holds the same
already is left as it is, since an Odoo run of another goal may be reading it.
"""
import argparse
import filecmp
import os
import re
import shutil
import stat
import sys
import zipfile
from pathlib import Path

from docutils.core import publish_parts
from manifestoo_core.metadata import metadata_from_addon_dir
from wheel.wheelfile import WheelFile, get_zipinfo_datetime

from . import addon_series, pythons

ROOT = Path(__file__).resolve().parent.parent
SOURCE = ROOT / "addon" / "vq_base_data"
SERIES = tuple(pythons.ODOO_SERIES)
# vq_base_data_cbase.cpython-311-x86_64-linux-gnu.so: (3, 11), "x86_64-linux-gnu"
BINARY = re.compile(r"vq_base_data_cbase\.cpython-3(\d+)-([a-z0-9_]+-linux-gnu)\.so")
MULTIARCH = {"x86_64": "x86_64-linux-gnu", "i686": "i386-linux-gnu"}


def binaries(paths):
    """{(3, 11): path} of the binaries, each one's Python named by its file name;
    and their one multiarch. Exits on a name without its ABI tag, two binaries
    of one Python, or two architectures."""
    found, arches = {}, set()
    for path in map(Path, paths):
        if not path.is_file():
            sys.exit(f"odoo_addon: no binary at {path}")
        m = BINARY.fullmatch(path.name)
        if not m:
            sys.exit(f"odoo_addon: {path} is not named vq_base_data_cbase.cpython-3XY-<arch>-linux-gnu.so")
        version = (3, int(m[1]))
        if version in found:
            sys.exit(f"odoo_addon: two binaries for CPython 3.{m[1]}: {found[version]} and {path}")
        found[version] = path
        arches.add(m[2])
    if len(arches) > 1:
        sys.exit(f"odoo_addon: binaries of several architectures: {', '.join(sorted(arches))}")
    return found, arches.pop() if arches else None


def mode(path):
    """A file's mode in the folder and the wheel: only the binaries run."""
    return 0o755 if path.is_dir() or path.suffix == ".so" else 0o644


def settle(target):
    """Fixed modes, and SOURCE_DATE_EPOCH's time where it is set, on the
    folder and everything in it, once nothing more is written there."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    for path in [*target.rglob("*"), target]:
        path.chmod(mode(path))
        if epoch:
            os.utime(path, (int(epoch), int(epoch)))


def layout(series, paths, out):
    if series not in SERIES:
        sys.exit(f"odoo_addon: Odoo {series} is not supported (only {', '.join(SERIES)})")
    found, _ = binaries(paths)
    runs_on = pythons.ODOO_SERIES[series]
    for (major, minor), path in found.items():
        if f"{major}.{minor}" not in runs_on:
            sys.exit(f"odoo_addon: Odoo {series} does not run on CPython {major}.{minor} ({path});"
                     f" it runs on {', '.join(runs_on)}")
    final = Path(out) / SOURCE.name
    final.parent.mkdir(parents=True, exist_ok=True)
    # Beside OUT, not in it: OUT is an addons folder that a run may be copying.
    target = scratch(final, "new")
    shutil.rmtree(target, ignore_errors=True)
    shutil.copytree(SOURCE, target, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    for path in found.values():
        shutil.copy2(path, target)
    # The project's licence, as the manifest names it, goes with the addon.
    shutil.copy2(ROOT / "LICENSE", target / "LICENSE")

    # Module Info shows an application's static/description/index.html only
    # (its README is for non-applications), so the README becomes that page.
    page = publish_parts((SOURCE / "README.rst").read_text(), writer_name="html5",
                         settings_overrides={"embed_stylesheet": False, "file_insertion_enabled": False,
                                             "raw_enabled": False})
    (target / "static" / "description" / "index.html").write_text(page["html_body"])

    try:
        addon_series.for_series(target, series)
    except addon_series.NotThisShape as error:
        sys.exit(f"odoo_addon: {error}")
    settle(target)
    put(target, final)
    print(f"odoo_addon: {final} for Odoo {series}")


def same_tree(a, b):
    """Whether folders A and B hold the same names, bytes, modes and times."""
    if not b.is_dir():
        return False
    names = lambda d: sorted(p.relative_to(d) for p in d.rglob("*"))
    if names(a) != names(b):
        return False
    for rel in names(a):
        x, y = os.lstat(a / rel), os.lstat(b / rel)
        if (x.st_mode, int(x.st_mtime)) != (y.st_mode, int(y.st_mtime)):
            return False
        if stat.S_ISREG(x.st_mode) and not filecmp.cmp(a / rel, b / rel, shallow=False):
            return False
    return True


def scratch(final, what):
    """A name for a folder on its way to or from FINAL (OUT/vq_base_data), beside OUT."""
    return final.parent.parent / f".{final.parent.name}-{final.name}.{what}.{os.getpid()}"


def put(new, final):
    """The folder NEW in FINAL's place; dropped where FINAL holds the same."""
    if same_tree(new, final):
        shutil.rmtree(new)
        return
    old = scratch(final, "old")
    if final.exists():
        final.rename(old)
    new.rename(final)
    shutil.rmtree(old, ignore_errors=True)


def wheel(addon_dir, platform, out):
    addon_dir = Path(addon_dir).resolve()
    found, multiarch = binaries(addon_dir.glob("vq_base_data_cbase*.so"))
    if not found:
        sys.exit(f"odoo_addon: {addon_dir} holds no binary")
    arch = platform.split("_", 1)[-1]
    if MULTIARCH.get(arch) != multiarch:
        sys.exit(f"odoo_addon: {addon_dir} holds {multiarch} binaries, not ones for {platform}")
    # The version is the manifest's as it stands: no git-derived suffix.
    meta = metadata_from_addon_dir(addon_dir, {"post_version_strategy_override": "none"})
    name = meta["Name"].replace("-", "_")
    # cp310.cp311-cp310.cp311-<platform>: pip takes the wheel where any one of
    # the tags of that set fits, so each Python whose binary is in it.
    cps = [f"cp3{minor}" for _, minor in sorted(found)]
    tag = f"{'.'.join(cps)}-{'.'.join(cps)}-{platform}"
    dist_info = f"{name}-{meta['Version']}.dist-info"
    Path(out).mkdir(parents=True, exist_ok=True)
    final = Path(out) / f"{name}-{meta['Version']}-{tag}.whl"
    # In a folder of its own: WheelFile reads the wheel's tags from its name.
    scratch = Path(out) / f".wheel.{os.getpid()}"
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir()
    path = scratch / final.name
    with WheelFile(path, "w") as whl:
        for file in sorted(addon_dir.rglob("*")):
            if file.is_file() and "__pycache__" not in file.parts:
                # Members in name order, each with a mode of its own kind and
                # the folder's time (SOURCE_DATE_EPOCH's where it is set).
                info = zipfile.ZipInfo(f"odoo/addons/{addon_dir.name}/{file.relative_to(addon_dir).as_posix()}",
                                       date_time=get_zipinfo_datetime(file.stat().st_mtime))
                info.external_attr = (mode(file) | stat.S_IFREG) << 16
                info.compress_type = zipfile.ZIP_DEFLATED
                whl.writestr(info, file.read_bytes())
        whl.writestr(f"{dist_info}/METADATA", meta.as_string())
        # WHEEL lists the set's tags one by one, as bdist_wheel does.
        tags = "".join(f"Tag: {py}-{abi}-{platform}\n" for py in cps for abi in cps)
        whl.writestr(f"{dist_info}/WHEEL",
                     f"Wheel-Version: 1.0\nGenerator: vq_base_data_cbase\nRoot-Is-Purelib: false\n{tags}")
        whl.writestr(f"{dist_info}/top_level.txt", "odoo\n")
    if not (final.is_file() and filecmp.cmp(path, final, shallow=False)):
        path.replace(final)
    shutil.rmtree(scratch)
    print(f"odoo_addon: {final}")


def main():
    parser = argparse.ArgumentParser(prog="python3 -m tools.odoo_addon", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("layout")
    p.add_argument("series")
    p.add_argument("binaries", nargs="+", metavar="binary")
    p.add_argument("out")
    p = sub.add_parser("wheel")
    p.add_argument("addon_dir")
    p.add_argument("platform")
    p.add_argument("out")
    args = parser.parse_args()
    if args.command == "layout":
        layout(args.series, args.binaries, args.out)
    else:
        wheel(args.addon_dir, args.platform, args.out)


if __name__ == "__main__":
    main()
