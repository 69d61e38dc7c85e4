"""The harness's one entry, `python3 -m harness`, as make and CI start it: from
the repository, on a Python that has none of what only Odoo's has (root's
python3 runs the commands that set up Odoo; the runs on Odoo's Python are
imported only when asked for)."""
import subprocess
import sys

import pytest

from conftest import ROOT


@pytest.fixture
def odoo_less(tmp_path):
    """A folder for PYTHONPATH in which psycopg2 and psutil fail to import,
    as they do on root's python3 outside a Debian root with them installed."""
    for name in ("psycopg2", "psutil"):
        (tmp_path / name).mkdir()
        (tmp_path / name / "__init__.py").write_text(f"raise ImportError('only Odoo\\'s Python has {name}')\n")
    return tmp_path


def entry(*args, path):
    return subprocess.run([sys.executable, "-m", "harness", *map(str, args)], cwd=ROOT,
                          env={"PYTHONPATH": str(path), "PATH": "/usr/bin:/bin"}, capture_output=True, text=True)


@pytest.fixture
def tree(tmp_path):
    (tmp_path / "odoo").mkdir()
    (tmp_path / "odoo" / "release.py").write_text("version_info = (19, 0, 0, FINAL, 0, '')\n")
    return tmp_path


@pytest.mark.parametrize("args, status, out, err", [
    (["series", "{tree}"], 0, "19.0\n", ""),
    (["series", "{tree}/nowhere"], 1, "", "is not an Odoo source tree"),
    ([], 2, "", "python3 -m harness serve ODOO_SRC"),
    (["nosuch", "{tree}", "x"], 2, "", "ha-chaos DB"),
    (["test", "{tree}"], 2, "", "python3 -m harness test ODOO_SRC"),
    (["checks"], 1, "", "python3 -m harness checks tests LOG"),
], ids=["series", "no-tree", "nothing", "unknown", "too-few", "checks-usage"])
def test_the_entry_runs_its_commands_without_odoo_s_python(odoo_less, tree, args, status, out, err):
    done = entry(*(a.format(tree=tree) for a in args), path=odoo_less)
    assert done.returncode == status, done.stderr
    assert done.stdout == out
    assert err in done.stderr


@pytest.mark.parametrize("run", ["load", "chaos", "ha-chaos", "ha-up"])
def test_each_run_is_imported_only_when_asked_for(odoo_less, run):
    """The runs need psycopg2: asking for one on a Python without it fails on
    that import, and is the only command that does."""
    done = entry(run, "db", path=odoo_less)
    assert done.returncode == 1
    assert "only Odoo's Python has" in done.stderr
