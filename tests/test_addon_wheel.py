"""The Odoo addon as shipped: a folder per series with the tested binary inside,
and an addon wheel per series with the ecosystem's metadata, installed and
uninstalled by pip without leaving a file behind."""
import ast
import email.parser
import hashlib
import pathlib
import platform
import subprocess
import sys
import zipfile

import pytest

from conftest import ROOT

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


@pytest.fixture(scope="module", params=sorted(SERIES))
def shipped(request, module_path, tmp_path_factory):
    """(series, addon folder, addon wheel) laid out from the tested binary."""
    series = request.param
    out = tmp_path_factory.mktemp(f"addon-{series}")
    done = run_tool("layout", series, module_path, out / "folder")
    assert done.returncode == 0, done.stderr
    done = run_tool("wheel", out / "folder" / "vq_base_data", f"manylinux2014_{ARCH}", out / "dist")
    assert done.returncode == 0, done.stderr
    wheel = out / "dist" / f"odoo_addon_vq_base_data-{series}.1.0.7-cp311-cp311-manylinux2014_{ARCH}.whl"
    assert wheel.is_file(), sorted(p.name for p in (out / "dist").iterdir())
    return series, out / "folder" / "vq_base_data", wheel


def test_folder_is_the_addon_for_its_series(shipped, module_path):
    series, folder, _ = shipped
    tag, _, _ = SERIES[series]
    manifest = ast.literal_eval((folder / "__manifest__.py").read_text())
    assert manifest["version"] == f"{series}.1.0.7"
    views = (folder / "views" / "bill_type_views.xml").read_text()
    assert f"<{tag}>" in views and f">{tag},form<" in views
    assert ("<tree" in views) == (tag == "tree")
    assert sha((folder / module_path.name).read_bytes()) == sha(module_path.read_bytes())
    assert "may also delete bill types and import their numbers" in (folder / "static/description/index.html").read_text()


def test_wheel_carries_the_ecosystem_metadata(shipped):
    series, _, wheel = shipped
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
    assert f"Tag: cp311-cp311-manylinux2014_{ARCH}" in wheel_file


def test_wheel_holds_the_addon_and_the_tested_binary(shipped, module_path):
    series, folder, wheel = shipped
    with zipfile.ZipFile(wheel) as z:
        names = set(z.namelist())
        binary = z.read(f"odoo/addons/vq_base_data/{module_path.name}")
    in_addon = {n.removeprefix("odoo/addons/vq_base_data/") for n in names if n.startswith("odoo/addons/vq_base_data/")}
    assert in_addon == ADDON_FILES | {module_path.name, "static/description/index.html"}
    assert all(n.startswith(("odoo/addons/vq_base_data/", f"odoo_addon_vq_base_data-{series}.1.0.7.dist-info/"))
               for n in names)
    assert sha(binary) == sha(module_path.read_bytes())
    out = subprocess.run([sys.executable, "-m", "auditwheel", "show", str(wheel)], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert f'platform tag: "manylinux_2_17_{ARCH}"' in " ".join(out.stdout.split()), out.stdout


def test_pip_installs_under_odoo_addons_and_uninstalls_every_file(shipped, tmp_path):
    _, _, wheel = shipped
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
    _, _, wheel = shipped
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


@pytest.mark.parametrize("series", ["16.0", "20.0", "17"])
def test_layout_refuses_a_series_it_does_not_support(series, module_path, tmp_path):
    done = run_tool("layout", series, module_path, tmp_path)
    assert done.returncode != 0
    assert f"Odoo {series} is not supported" in done.stderr
    assert not (tmp_path / "vq_base_data").exists()
