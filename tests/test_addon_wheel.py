"""The Odoo addon as shipped: a folder per series with the tested binaries of
that series' Pythons inside, and an addon wheel per series with the
ecosystem's metadata, which pip installs into each of those Pythons (and
uninstalls without leaving a file behind) and refuses for every other."""
import ast
import email.parser
import hashlib
import pathlib
import platform
import shutil
import subprocess
import sys
import zipfile

import pytest

import pythons
from conftest import BUILD_DIR, BUILT, ROOT

ARCH = {"x86_64": "x86_64", "i686": "i686", "i386": "i686"}.get(platform.machine(), platform.machine())
TOOL = ROOT / "tools" / "odoo_addon.py"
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
    return subprocess.run([sys.executable, str(TOOL), *map(str, args)], capture_output=True, text=True)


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
    wheel = out / "dist" / f"odoo_addon_vq_base_data-{series}.1.0.7-{tags}-{tags}-manylinux2014_{ARCH}.whl"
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
    assert manifest["version"] == f"{series}.1.0.7"
    views = (folder / "views" / "bill_type_views.xml").read_text()
    # The list keeps its attributes (editable in place) under either tag.
    assert f'<{tag} editable="bottom"' in views and f">{tag},form<" in views
    assert ("<tree" in views) == (tag == "tree")
    in_folder = {p.name: sha(p.read_bytes()) for p in folder.glob("vq_base_data_cbase*.so")}
    assert in_folder == {b.name: sha(b.read_bytes()) for b in builds.values()}
    assert "may also delete bill types and import their numbers" in (folder / "static/description/index.html").read_text()


def test_wheel_carries_the_ecosystem_metadata(shipped):
    series, _, wheel, builds = shipped
    _, requirement, requires_python = SERIES[series]
    with zipfile.ZipFile(wheel) as z:
        info = f"odoo_addon_vq_base_data-{series}.1.0.7.dist-info"
        meta = email.parser.Parser().parsestr(z.read(f"{info}/METADATA").decode())
        wheel_file = z.read(f"{info}/WHEEL").decode()
    assert meta["Name"] == "odoo-addon-vq_base_data"
    assert meta["Version"] == f"{series}.1.0.7"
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
    in_addon = {n.removeprefix("odoo/addons/vq_base_data/") for n in names if n.startswith("odoo/addons/vq_base_data/")}
    assert in_addon == ADDON_FILES | set(binaries) | {"static/description/index.html"}
    assert all(n.startswith(("odoo/addons/vq_base_data/", f"odoo_addon_vq_base_data-{series}.1.0.7.dist-info/"))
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


def test_target_install_is_removed_by_the_readme_steps(shipped, tmp_path):
    """The route for an Odoo run from its tree: pip install --target, where pip
    cannot uninstall; the README's removal deletes what the wheel put there."""
    _, _, wheel, _ = shipped
    site = tmp_path / "odoo-addons-site"
    subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check", "-q", "install", "--no-index",
                    "--no-deps", "--target", str(site), str(wheel)], check=True)
    assert (site / "odoo" / "addons" / "vq_base_data" / "__manifest__.py").is_file()
    # The command as the README gives it, with the folder replaced.
    readme = (ROOT / "README.md").read_text()
    command = next(line.strip().strip("`") for line in readme.splitlines()
                   if line.strip().startswith("`rm -r /opt/odoo-addons-site/"))
    subprocess.run(command.replace("/opt/odoo-addons-site", str(site)), shell=True, check=True)
    assert [p for p in site.rglob("*") if not p.is_dir()] == []


# Imports the addon's models/cbase.py from the addon folder argv[1] as Odoo
# would, with argv[2:] first on sys.path; the packages above it stand in for
# Odoo's, whose code needs Odoo.
LOADER = r"""
import importlib, sys, types
addon = sys.argv[1]
sys.path[:0] = sys.argv[2:]
for name, path in (("odoo", None), ("odoo.addons", None), ("odoo.addons.vq_base_data", addon),
                   ("odoo.addons.vq_base_data.models", addon + "/models")):
    package = types.ModuleType(name)
    package.__path__ = [path] if path else []
    sys.modules[name] = package
try:
    cbase = importlib.import_module("odoo.addons.vq_base_data.models.cbase").cbase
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
