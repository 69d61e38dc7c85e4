"""The files of a release, their sums, and two builds of them compared.

    python3 -m tools.release files DIST MODULE_VERSION ADDON_VERSION [--arch ARCH]
        the release's files, relative to DIST, one a line: each module wheel
        (every Python of tools/pythons.py that has a build of its own), each
        addon wheel and the files of each addon folder, and the sdist; with
        --arch, those of that architecture (and the sdist)
    python3 -m tools.release sums DIST MODULE_VERSION ADDON_VERSION [--arch ARCH]
        DIST/SHA256SUMS of those files, as sha256sum writes it, so that
        `sha256sum -c SHA256SUMS` checks them in DIST; fails naming each
        file that is missing
    python3 -m tools.release compare ONE TWO
        the files of ONE/SHA256SUMS and TWO/SHA256SUMS, byte for byte; names
        each file that differs or is in one only and, for an archive, each
        member that differs (its bytes, time, mode or place in the archive)
"""
import argparse
import hashlib
import sys
import tarfile
import zipfile
from pathlib import Path

from . import pythons

SUMS = "SHA256SUMS"
# make's ADDON_OUT for each architecture: dist/addon-17.0, dist/addon-i386-17.0.
ADDON_OUT = {"x86_64": "addon", "i686": "addon-i386"}
ADDON = Path(__file__).resolve().parent.parent / "addon" / "vq_base_data"


def arches(arch=None):
    found = sorted({p.arch for p in pythons.TABLE})
    if arch is not None and arch not in found:
        raise SystemExit(f"release: no Python of tools/pythons.py is built for {arch} (only {', '.join(found)})")
    return [arch] if arch else found


def module_wheels(version, arch):
    for p in pythons.TABLE:
        if p.arch == arch and p.builds:
            cp = "cp" + p.version.replace(".", "")
            yield f"vq_base_data_cbase-{version}-{cp}-{cp}-manylinux2014_{arch}.manylinux_2_17_{arch}.whl"


def addon_wheels(version, arch):
    for series in pythons.ODOO_SERIES:
        tag = ".".join("cp" + p.version.replace(".", "") for p in pythons.of_series(series, arch))
        yield f"odoo_addon_vq_base_data-{series}.{version}-{tag}-{tag}-manylinux2014_{arch}.whl"


def files(dist, module_version, addon_version, arch=None):
    """The release's files under dist, in the order they are listed: the
    module's under its version, the addon's under its own. An addon folder's
    files are what lies in it; an absent folder is named itself."""
    dist = Path(dist)
    names = []
    for a in arches(arch):
        names += module_wheels(module_version, a)
        names += addon_wheels(addon_version, a)
        for series in pythons.ODOO_SERIES:
            folder = Path(f"{ADDON_OUT[a]}-{series}") / ADDON.name
            inside = sorted(f for f in (dist / folder).rglob("*") if f.is_file() and "__pycache__" not in f.parts)
            names += [f.relative_to(dist).as_posix() for f in inside] or [folder.as_posix()]
    names.append(f"vq_base_data_cbase-{module_version}.tar.gz")
    return names


def digest(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def sums(dist, module_version, addon_version, arch=None):
    dist = Path(dist)
    names = files(dist, module_version, addon_version, arch)
    missing = [n for n in names if not (dist / n).is_file()]
    if missing:
        raise SystemExit("release: missing from {}:\n  {}".format(dist, "\n  ".join(missing)))
    # sha256sum's text form: the sum, two spaces, the name.
    (dist / SUMS).write_text("".join(f"{digest(dist / n)}  {n}\n" for n in names))
    print(f"release: {dist / SUMS}: {len(names)} files")


def read_sums(dist):
    path = Path(dist) / SUMS
    if not path.is_file():
        raise SystemExit(f"release: no {path}")
    listed = {}
    for line in path.read_text().splitlines():
        value, name = line.split("  ", 1)
        listed[name] = value
    return listed


def zip_members(path):
    with zipfile.ZipFile(path) as z:
        return [(i.filename, (i.date_time, i.external_attr, i.compress_type, z.read(i))) for i in z.infolist()]


def tar_members(path):
    with tarfile.open(path) as t:
        out = []
        for m in t.getmembers():
            data = t.extractfile(m).read() if m.isfile() else b""
            out.append((m.name, (m.mtime, m.mode, m.uid, m.gid, m.uname, m.gname, m.type, data)))
        return out


def member_differences(one, two):
    """What differs between two archives of one kind, member by member."""
    read = zip_members if one.suffix == ".whl" else tar_members if one.name.endswith(".tar.gz") else None
    if read is None:
        return []
    try:
        a, b = read(one), read(two)
    except (zipfile.BadZipFile, tarfile.TarError, OSError, EOFError) as e:
        return [f"not readable as an archive: {e}"]
    found = []
    da, db = dict(a), dict(b)
    for name in sorted(da.keys() - db.keys()):
        found.append(f"{name}: in the first only")
    for name in sorted(db.keys() - da.keys()):
        found.append(f"{name}: in the second only")
    for name in sorted(da.keys() & db.keys()):
        if da[name] != db[name]:
            what = "bytes" if da[name][-1] != db[name][-1] else "time, mode or owner"
            found.append(f"{name}: {what} differ")
    if not found and [n for n, _ in a] != [n for n, _ in b]:
        found.append("the members' order differs")
    if not found:
        found.append("the members are the same: the archive's own headers differ")
    return found


def compare(one, two):
    one, two = Path(one), Path(two)
    a, b = read_sums(one), read_sums(two)
    bad = 0
    for name in sorted(a.keys() | b.keys()):
        if name not in b or name not in a:
            print(f"{name}: only in {one if name in a else two}")
            bad += 1
        elif (one / name).read_bytes() != (two / name).read_bytes():
            print(f"{name}: differs")
            for line in member_differences(one / name, two / name):
                print(f"    {line}")
            bad += 1
    if bad:
        print(f"release: {bad} of {len(a.keys() | b.keys())} files differ between {one} and {two}")
        return 1
    print(f"release: the {len(a)} files of {one} and {two} are the same byte for byte")
    return 0


def main(argv=None):
    ap = argparse.ArgumentParser(prog="python3 -m tools.release", description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = ap.add_subparsers(dest="cmd", required=True)
    f = sub.add_parser("files")
    f.add_argument("dist")
    f.add_argument("module_version")
    f.add_argument("addon_version")
    f.add_argument("--arch")
    s = sub.add_parser("sums")
    s.add_argument("dist")
    s.add_argument("module_version")
    s.add_argument("addon_version")
    s.add_argument("--arch")
    c = sub.add_parser("compare")
    c.add_argument("one")
    c.add_argument("two")
    args = ap.parse_args(argv)
    if args.cmd == "files":
        print("\n".join(files(args.dist, args.module_version, args.addon_version, args.arch)))
    elif args.cmd == "sums":
        sums(args.dist, args.module_version, args.addon_version, args.arch)
    else:
        return compare(args.one, args.two)
    return 0


if __name__ == "__main__":
    sys.exit(main())
