"""The Odoo addon as shipped: a folder per series with the tested binaries of
that series' Pythons inside, and an addon wheel per series with the
ecosystem's metadata, which pip installs into each of those Pythons (and
uninstalls without leaving a file behind) and refuses for every other."""
import ast
import email.parser
import fnmatch
import hashlib
import os
import pathlib
import platform
import shutil
import subprocess
import sys
import zipfile

import pytest

from tools import pythons
from conftest import BUILD_DIR, BUILT, ROOT

ARCH = {"x86_64": "x86_64", "i686": "i686", "i386": "i686"}.get(platform.machine(), platform.machine())
# The addon's own version, which its manifest carries (the module's is another).
VERSION = ast.literal_eval((ROOT / "addon" / "vq_base_data" / "__manifest__.py").read_text())["version"]
ADDON_FILES = {p.relative_to(ROOT / "addon" / "vq_base_data").as_posix()
               for p in (ROOT / "addon" / "vq_base_data").rglob("*") if p.is_file() and "__pycache__" not in p.parts}

SERIES = {
    # series: (list view tag, the odoo requirement and the Requires-Python that
    # the ecosystem's addon wheels of that series declare; from 19.0 on the odoo
    # requirement alone bounds the Python)
    "17.0": ("tree", "odoo>=17.0a,<17.1dev", ">=3.10"),
    "18.0": ("list", "odoo==18.0.*", ">=3.10"),
    "19.0": ("list", "odoo==19.0.*", None),
}


def sha(data):
    return hashlib.sha256(data).hexdigest()


def run_tool(*args):
    return subprocess.run([sys.executable, "-m", "tools.odoo_addon", *map(str, args)], cwd=ROOT,
                          capture_output=True, text=True)


SERVED = [p.version for p in pythons.here()]


def runs_on(series):
    """The Pythons whose binaries that series' addon carries on this architecture."""
    return [v for v in SERVED if v in pythons.ODOO_SERIES[series]]


def cp(version):
    return "cp" + version.replace(".", "")


def build_of(version):
    """The tested binary of that Python: the suite's own, 3.11's in build/, the
    others' in the folders of `make test-pythons`."""
    folder = BUILD_DIR if version == BUILT else ROOT / ("build" if version == pythons.DEFAULT else f"build-{version}")
    found = sorted(folder.glob(f"vq_base_data_cbase.cpython-{version.replace('.', '')}-*.so"))
    assert found, f"no build of CPython {version} in {folder} (make addon-builds makes it)"
    return found[0]


def interpreter(version):
    # The suite's own Python is the venv's, which has pip (Debian's root Python may not).
    return sys.executable if version == BUILT else pythons.interpreter(version)


def ship(series, out):
    """(series, addon folder, addon wheel, {version: binary}) laid out in OUT
    from the tested binaries of the series' Pythons."""
    builds = {v: build_of(v) for v in runs_on(series)}
    done = run_tool("layout", series, *builds.values(), out / "folder")
    assert done.returncode == 0, done.stderr
    done = run_tool("wheel", out / "folder" / "vq_base_data", f"manylinux2014_{ARCH}", out / "dist")
    assert done.returncode == 0, done.stderr
    tags = ".".join(map(cp, builds))
    wheel = out / "dist" / f"odoo_addon_vq_base_data-{series}.{VERSION}-{tags}-{tags}-manylinux2014_{ARCH}.whl"
    assert wheel.is_file(), sorted(p.name for p in (out / "dist").iterdir())
    return series, out / "folder" / "vq_base_data", wheel, builds


@pytest.fixture(scope="module")
def shipment(tmp_path_factory):
    """shipment(series): that series' folder and wheel, made once per module."""
    made = {}

    def get(series):
        if series not in made:
            made[series] = ship(series, tmp_path_factory.mktemp(f"addon-{series}"))
        return made[series]
    return get


@pytest.fixture(scope="module", params=sorted(SERIES))
def shipped(request, shipment):
    return shipment(request.param)


def test_folder_is_the_addon_for_its_series(shipped):
    series, folder, _, builds = shipped
    tag, _, _ = SERIES[series]
    manifest = ast.literal_eval((folder / "__manifest__.py").read_text())
    assert manifest["version"] == f"{series}.{VERSION}"
    views = (folder / "views" / "bill_type_views.xml").read_text()
    # The list keeps its attributes (editable in place) under either tag.
    assert f'<{tag} editable="bottom"' in views and f">{tag},form<" in views
    assert ("<tree" in views) == (tag == "tree")
    in_folder = {p.name: sha(p.read_bytes()) for p in folder.glob("vq_base_data_cbase*.so")}
    assert in_folder == {b.name: sha(b.read_bytes()) for b in builds.values()}
    assert "may also delete bill types, correct a saved bill type's" in (folder / "static/description/index.html").read_text()


def test_wheel_carries_the_ecosystem_metadata(shipped):
    series, _, wheel, builds = shipped
    _, requirement, requires_python = SERIES[series]
    with zipfile.ZipFile(wheel) as z:
        info = f"odoo_addon_vq_base_data-{series}.{VERSION}.dist-info"
        meta = email.parser.Parser().parsestr(z.read(f"{info}/METADATA").decode())
        wheel_file = z.read(f"{info}/WHEEL").decode()
    assert meta["Name"] == "odoo-addon-vq_base_data"
    assert meta["Version"] == f"{series}.{VERSION}"
    assert meta["Requires-Python"] == requires_python
    assert meta.get_all("Requires-Dist") == [requirement]
    assert meta["License"] == "LGPL-3"
    assert meta["Author"] == "vq_base_data_cbase"
    assert meta["Summary"].startswith("Bill types")
    assert f"Framework :: Odoo :: {series}" in meta.get_all("Classifier")
    assert "Root-Is-Purelib: false" in wheel_file
    tags = {line.removeprefix("Tag: ") for line in wheel_file.splitlines() if line.startswith("Tag: ")}
    # The file name's set expanded: each Python tag with each ABI tag.
    assert tags == {f"{cp(a)}-{cp(b)}-manylinux2014_{ARCH}" for a in builds for b in builds}


def test_wheel_holds_the_addon_and_the_tested_binaries(shipped):
    series, _, wheel, builds = shipped
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        binaries = {b.name: sha(z.read(f"odoo/addons/vq_base_data/{b.name}")) for b in builds.values()}
        licence = z.read("odoo/addons/vq_base_data/LICENSE")
    in_addon = {n.removeprefix("odoo/addons/vq_base_data/") for n in names if n.startswith("odoo/addons/vq_base_data/")}
    # The project's licence goes with the addon, as the manifest names it.
    assert in_addon == ADDON_FILES | set(binaries) | {"static/description/index.html", "LICENSE"}
    assert licence == (ROOT / "LICENSE").read_bytes()
    assert all(n.startswith(("odoo/addons/vq_base_data/", f"odoo_addon_vq_base_data-{series}.{VERSION}.dist-info/"))
               for n in names)
    assert binaries == {b.name: sha(b.read_bytes()) for b in builds.values()}
    out = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert f'platform tag: "manylinux_2_17_{ARCH}"' in " ".join(out.stdout.split()), out.stdout


def test_pip_installs_under_odoo_addons_and_uninstalls_every_file(shipped, tmp_path):
    _, _, wheel, _ = shipped
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", str(tmp_path / "venv")], check=True)
    py = str(tmp_path / "venv" / "bin" / "python")
    pip = [py, "-m", "pip", "--disable-pip-version-check", "-q"]
    site = pathlib.Path(subprocess.run([py, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                       check=True, capture_output=True, text=True).stdout.strip())
    def files():
        return {p for p in site.rglob("*") if not p.is_dir()}

    before = files()
    # --no-deps: no Odoo distribution is installed here, as where Odoo runs from its tree.
    subprocess.run([*pip, "install", "--no-index", "--no-deps", str(wheel)], check=True)
    addon = site / "odoo" / "addons" / "vq_base_data"
    assert (addon / "__manifest__.py").is_file() and list(addon.glob("vq_base_data_cbase*.so"))
    subprocess.run([*pip, "uninstall", "-y", "odoo-addon-vq_base_data"], check=True)
    # The empty odoo/addons/ stays: it is the namespace that other addons share.
    assert files() == before


def readme_command(prefix, page="docs/administrators.md"):
    """The one command line of PAGE (the administrator's guide) that begins with PREFIX."""
    found = {line.strip().strip("`") for line in (ROOT / page).read_text().splitlines()
             if line.strip().strip("`").startswith(prefix)}
    assert len(found) == 1, found
    return found.pop()


def test_target_install_is_removed_by_the_readme_steps(shipped, tmp_path):
    """The route of earlier READMEs for an Odoo run from its tree: pip install
    --target into a folder shared with other addons, where pip cannot
    uninstall; the README's steps delete what the wheel put there."""
    _, _, wheel, _ = shipped
    site = tmp_path / "odoo-addons-site"
    subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", "install", "--no-index",
                    "--no-deps", "--target", str(site), str(wheel)], check=True)
    assert (site / "odoo" / "addons" / "vq_base_data" / "__manifest__.py").is_file()
    # The command as the README gives it (to move the app out of that folder), with the folder replaced.
    command = readme_command("rm -r /opt/odoo-addons-site/")
    subprocess.run(command.replace("/opt/odoo-addons-site", str(site)), shell=True, check=True)
    assert [p for p in site.rglob("*") if not p.is_dir()] == []


def shell(command):
    """A README command run by the shell; its output."""
    done = subprocess.run(command, shell=True, capture_output=True, text=True,
                          env={**os.environ, "PIP_NO_INDEX": "1", "PIP_DISABLE_PIP_VERSION_CHECK": "1"})
    assert done.returncode == 0, done.stdout + done.stderr
    return done.stdout + done.stderr


def earlier_release(folder, out):
    """The addon of FOLDER as an earlier version would have shipped it
    (1.0.6): its folder and wheel, with a file that the new one no longer has
    and a view that the new one changed."""
    old = out / "vq_base_data"
    shutil.copytree(folder, old)
    manifest = old / "__manifest__.py"
    manifest.write_text(manifest.read_text().replace(f'.{VERSION}"', '.1.0.6"'))
    (old / "models" / "retired.py").write_text("# gone from the next version\n")
    views = old / "views" / "bill_type_views.xml"
    views.write_text(views.read_text().replace("Bill Types", "Old Bill Types"))
    done = run_tool("wheel", old, f"manylinux2014_{ARCH}", out / "dist")
    assert done.returncode == 0, done.stderr
    return old, next((out / "dist").glob("odoo_addon_vq_base_data-*.1.0.6-*.whl"))


def tree(folder):
    return {p.relative_to(folder).as_posix(): sha(p.read_bytes()) for p in folder.rglob("*")
            if p.is_file() and "__pycache__" not in p.parts}


def wheel_files(wheel, under):
    with zipfile.ZipFile(wheel) as z:
        return {n.removeprefix(under): sha(z.read(n)) for n in z.namelist() if n.startswith(under)}


def another_addon(addons):
    """An addon of somebody else's in the folder ADDONS: its folder, and its files."""
    addon = addons / "other_addon"
    addon.mkdir(parents=True)
    (addon / "__manifest__.py").write_text('{"name": "Other", "version": "17.0.1.0.0"}\n')
    return addon, tree(addon)


def odoo_addons_path(series, tree_dir, pythonpath):
    """odoo.addons.__path__ in an Odoo run from TREE_DIR with PYTHONPATH: on
    17.0 and 18.0 the tree's odoo and odoo.addons extend their __path__ over
    sys.path (pkgutil.extend_path), on 19.0 they are namespace packages."""
    for package in ("odoo", "odoo/addons"):
        (tree_dir / package).mkdir(parents=True, exist_ok=True)
        if series < "19.0":
            (tree_dir / package / "__init__.py").write_text(
                "import pkgutil\n__path__ = pkgutil.extend_path(__path__, __name__)\n")
    done = subprocess.run([sys.executable, "-c", "import odoo.addons; print(*odoo.addons.__path__, sep='\\n')"],
                          cwd=tree_dir, env={"PYTHONPATH": ":".join(map(str, pythonpath))},
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.split()


def test_target_upgrade_replaces_this_app_in_its_own_folder_and_nothing_else(shipped, tmp_path):
    """The README's first route: the same command installs and upgrades, into
    a folder of the app's own, beside another addon's folder on PYTHONPATH."""
    series, _, wheel, _ = shipped
    # The README's command, its wheel named by a pattern that the wheel made
    # here for this series fits.
    command = readme_command("python3 -m pip install --no-deps --upgrade --target "
                             "/opt/odoo-addons/vq_base_data-site odoo_addon_vq_base_data-", "README.md")
    if ARCH == "x86_64":
        named = command.rsplit(" ", 1)[1].replace("<series>", series).replace("<version>", VERSION)
        assert fnmatch.fnmatchcase(wheel.name, named), (wheel.name, named)
    command = command.rsplit(" ", 1)[0].replace("python3", sys.executable, 1).replace("/opt", str(tmp_path / "opt"))
    site = tmp_path / "opt" / "odoo-addons" / "vq_base_data-site"
    other = tmp_path / "opt" / "odoo-addons" / "other-site"
    other_addon, others = another_addon(other / "odoo" / "addons")
    _, old_wheel = earlier_release(shipped[1], tmp_path / "old")
    shell(f"{command} {old_wheel}")
    assert tree(site / "odoo") == wheel_files(old_wheel, "odoo/")
    # Without --upgrade, as the README once said: pip says it installed, and changes no file.
    said = shell(f"{command.replace(' --upgrade', '')} {wheel}")
    assert "Successfully installed" in said and "already exists. Specify --upgrade to force replacement" in said
    assert tree(site / "odoo") == wheel_files(old_wheel, "odoo/")
    shell(f"{command} {wheel}")
    # The new version's files, the old one's gone (retired.py among them); the old record stays beside.
    assert tree(site / "odoo") == wheel_files(wheel, "odoo/")
    assert sorted(p.name for p in site.glob("*.dist-info")) == sorted(
        f"odoo_addon_vq_base_data-{series}.{v}.dist-info" for v in ("1.0.6", VERSION))
    assert tree(other_addon) == others
    # Both folders on PYTHONPATH: Odoo's odoo.addons spans both.
    assert odoo_addons_path(series, tmp_path / "odoo-src", [site, other])[1:] == [
        str(site / "odoo" / "addons"), str(other / "odoo" / "addons")]
    # The README's removal: the folder goes, the other addon's stays.
    shell(readme_command("rm -r /opt/odoo-addons/vq_base_data-site").replace("/opt", str(tmp_path / "opt")))
    assert not site.exists() and tree(other_addon) == others


def test_venv_upgrade_replaces_this_app_and_leaves_other_addons(shipped, tmp_path):
    series, folder, wheel, _ = shipped
    base = getattr(sys, "_base_executable", sys.executable)
    subprocess.run([base, "-m", "venv", str(tmp_path / "venv")], check=True)
    py = tmp_path / "venv" / "bin" / "python"
    site = pathlib.Path(subprocess.run([py, "-c", "import sysconfig; print(sysconfig.get_path('platlib'))"],
                                       check=True, capture_output=True, text=True).stdout.strip())
    _, old_wheel = earlier_release(folder, tmp_path / "old")
    command = readme_command("/path/to/odoo-venv/bin/python -m pip install --no-deps --upgrade <wheel>")
    command = command.replace("/path/to/odoo-venv/bin/python", str(py))
    shell(command.replace("<wheel>", str(old_wheel)))
    other_addon, others = another_addon(site / "odoo" / "addons")
    shell(command.replace("<wheel>", str(wheel)))
    addon = site / "odoo" / "addons" / "vq_base_data"
    assert tree(addon) == wheel_files(wheel, "odoo/addons/vq_base_data/")
    assert sorted(p.name for p in site.glob("odoo_addon_vq_base_data-*.dist-info")) == [
        f"odoo_addon_vq_base_data-{series}.{VERSION}.dist-info"]
    assert tree(other_addon) == others


def test_folder_upgrade_replaces_the_addon_folder_and_leaves_its_neighbours(shipped, tmp_path):
    _, folder, _, _ = shipped
    old, _ = earlier_release(folder, tmp_path / "old")
    addons = tmp_path / "opt" / "odoo" / "custom-addons"
    other_addon, others = another_addon(addons)

    def readme(prefix, source):
        return readme_command(prefix).replace("dist/addon-17.0/vq_base_data", str(source)).replace(
            "/opt", str(tmp_path / "opt"))
    shell(readme("cp -r dist/addon-17.0/vq_base_data /opt/odoo/custom-addons/", old))
    assert tree(addons / "vq_base_data") == tree(old)
    shell(readme("rm -r /opt/odoo/custom-addons/vq_base_data && cp -r", folder))
    assert tree(addons / "vq_base_data") == tree(folder)
    assert tree(other_addon) == others
    assert sorted(p.name for p in addons.iterdir()) == ["other_addon", "vq_base_data"]


# Imports the addon's cbase.py from the addon folder argv[1] as Odoo
# would, with argv[2:] first on sys.path; the packages above it stand in for
# Odoo's, whose code needs Odoo.
LOADER = r"""
import importlib, sys, types
addon = sys.argv[1]
sys.path[:0] = sys.argv[2:]
for name, path in (("odoo", None), ("odoo.addons", None), ("odoo.addons.vq_base_data", addon)):
    package = types.ModuleType(name)
    package.__path__ = [path] if path else []
    sys.modules[name] = package
try:
    cbase = importlib.import_module("odoo.addons.vq_base_data.cbase").cbase
except ImportError as error:
    print(type(error).__name__, error)
else:
    print(cbase.__name__, cbase.__file__, cbase.__version__)
"""


def load(version, addon, path=()):
    """What the addon's loader gives in that Python, isolated from the
    environment, with the folders PATH on sys.path."""
    done = subprocess.run([interpreter(version), "-I", "-c", LOADER, str(addon), *map(str, path)],
                          capture_output=True, text=True)
    assert done.returncode == 0, done.stderr
    return done.stdout.strip()


def cases(refused):
    found = [(s, v) for s in sorted(SERIES) for v in SERVED if (v not in pythons.ODOO_SERIES[s]) == refused]
    return found or [pytest.param(None, None, marks=pytest.mark.skip(
        reason=f"every Python served on {ARCH} runs every series"))]


@pytest.mark.parametrize("series,version", cases(refused=False))
def test_pip_installs_the_wheel_into_each_python_of_its_series(series, version, shipment, tmp_path):
    """Installed with that Python's pip, the addon imports that Python's binary from its installed folder."""
    _, _, wheel, builds = shipment(series)
    site = tmp_path / "site"
    subprocess.run([interpreter(version), "-m", "pip", "--disable-pip-version-check", "-q", "install", "--no-index",
                    "--no-deps", "--target", str(site), str(wheel)], check=True)
    addon = site / "odoo" / "addons" / "vq_base_data"
    assert load(version, addon).split() == ["odoo.addons.vq_base_data.vq_base_data_cbase",
                                            str(addon / builds[version].name), "1.0.7"]


@pytest.mark.parametrize("series,version", cases(refused=True))
def test_pip_refuses_the_wheel_for_a_python_its_series_does_not_run_on(series, version, shipment, tmp_path):
    _, _, wheel, _ = shipment(series)
    site = tmp_path / "site"
    done = subprocess.run([interpreter(version), "-m", "pip", "--disable-pip-version-check", "install",
                           "--no-index", "--no-deps", "--target", str(site), str(wheel)],
                          capture_output=True, text=True)
    assert done.returncode != 0
    assert f"{wheel.name} is not a supported wheel on this platform" in done.stdout + done.stderr
    assert not site.exists() or not any(site.iterdir())


@pytest.mark.parametrize("series,version", cases(refused=True))
def test_folder_without_this_pythons_binary_names_the_ones_it_has(series, version, shipment):
    """The folder copied onto an Odoo of another Python: the import error names
    the folder's Pythons and the running one; an installed module of that
    Python is taken instead where there is one."""
    _, folder, _, builds = shipment(series)
    message = load(version, folder)
    cpu = {"i686": "i386"}.get(ARCH, ARCH)  # as the binaries' names say it
    assert message.startswith(f"ImportError vq_base_data: this Odoo runs on CPython {version} on {cpu}, and the"
                              f" addon's folder {folder} has the compiled module for CPython"
                              f" {', '.join(builds)} on {cpu} only"), message
    # The module of that Python on its path: the addon falls back to it.
    assert load(version, folder, [build_of(version).parent]).split() == [
        "vq_base_data_cbase", str(build_of(version)), "1.0.7"]


def test_folder_without_binaries_leaves_the_import_error_as_it_is(shipment, tmp_path):
    _, folder, _, _ = shipment("19.0")
    bare = tmp_path / "vq_base_data"
    shutil.copytree(folder, bare, ignore=shutil.ignore_patterns("*.so"))
    assert load(BUILT, bare) == "ModuleNotFoundError No module named 'vq_base_data_cbase'"


def fake_binary(path):
    """A file of that name: layout and wheel go by the names only."""
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(b"")
    return path


X86 = "x86_64-linux-gnu"


@pytest.mark.parametrize("series,names,error", [
    ("17.0", [f"vq_base_data_cbase.cpython-311-{X86}.so", f"vq_base_data_cbase.cpython-312-{X86}.so"],
     "Odoo 17.0 does not run on CPython 3.12"),
    ("19.0", [f"a/vq_base_data_cbase.cpython-311-{X86}.so", f"b/vq_base_data_cbase.cpython-311-{X86}.so"],
     "two binaries for CPython 3.11"),
    ("19.0", [f"vq_base_data_cbase.cpython-311-{X86}.so", "vq_base_data_cbase.cpython-312-i386-linux-gnu.so"],
     "binaries of several architectures"),
    ("19.0", ["vq_base_data_cbase.so"], "is not named vq_base_data_cbase.cpython-3XY-<arch>-linux-gnu.so"),
    ("19.0", [f"missing/vq_base_data_cbase.cpython-311-{X86}.so"], "no binary at"),
])
def test_layout_refuses_binaries_that_do_not_fit(series, names, error, tmp_path):
    paths = [tmp_path / "in" / n if n.startswith("missing/") else fake_binary(tmp_path / "in" / n) for n in names]
    done = run_tool("layout", series, *paths, tmp_path / "out")
    assert done.returncode != 0
    assert error in done.stderr
    assert not (tmp_path / "out" / "vq_base_data").exists()


def test_wheel_refuses_binaries_of_another_architecture(tmp_path):
    binary = fake_binary(tmp_path / "in" / "vq_base_data_cbase.cpython-311-i386-linux-gnu.so")
    assert run_tool("layout", "17.0", binary, tmp_path / "folder").returncode == 0
    done = run_tool("wheel", tmp_path / "folder" / "vq_base_data", "manylinux2014_x86_64", tmp_path / "dist")
    assert done.returncode != 0
    assert "holds i386-linux-gnu binaries, not ones for manylinux2014_x86_64" in done.stderr
    assert not (tmp_path / "dist").exists() or not any((tmp_path / "dist").iterdir())


@pytest.mark.parametrize("series", ["16.0", "20.0", "17"])
def test_layout_refuses_a_series_it_does_not_support(series, module_path, tmp_path):
    done = run_tool("layout", series, module_path, tmp_path)
    assert done.returncode != 0
    assert f"Odoo {series} is not supported" in done.stderr
    assert not (tmp_path / "vq_base_data").exists()


def test_a_folder_or_wheel_made_again_alike_is_left_as_it_is(tmp_path, monkeypatch):
    """Another goal's Odoo run may be reading them: made again from the same
    inputs they keep their very files, made from others they change whole,
    and no scratch is left beside them."""
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1700000000")
    binary = fake_binary(tmp_path / "in" / f"vq_base_data_cbase.cpython-311-{X86}.so")
    out, dist = tmp_path / "out" / "addon-17.0", tmp_path / "dist"
    addon = out / "vq_base_data"

    def make():
        assert run_tool("layout", "17.0", binary, out).returncode == 0
        done = run_tool("wheel", addon, "manylinux2014_x86_64", dist)
        assert done.returncode == 0, done.stderr
        wheels = list(dist.iterdir())
        assert len(wheels) == 1 and sorted(p.name for p in out.parent.iterdir()) == ["addon-17.0"]
        return (addon / "__manifest__.py").stat().st_ino, wheels[0].stat().st_ino

    first = make()
    assert make() == first
    binary.write_bytes(b"another build")
    again = make()
    assert again[0] != first[0] and again[1] != first[1]
    assert (addon / binary.name).read_bytes() == b"another build"
