"""tools/pythons.py's table as make reads it: each Python's interpreter and
folders (`pythons.py make-vars`), one table for every per-Python and per-root goal."""
import pytest

from tools import pythons


@pytest.mark.parametrize("name, flags, words", [
    ("bookworm-i386", [], ["PYTHON=/usr/bin/python3.11", "VENV=.venv-i386", "BUILD=build-i386"]),
    ("trixie-i386", ["--odoo"], ["PYTHON=/usr/bin/python3.13", "VENV=.venv-trixie-i386", "BUILD=build-trixie-i386",
                                 "ODOO_PY_VERSION=3.13"]),
    # Debian 13's x86_64 suite runs on pyenv's 3.13 build; its Odoo runs write to a folder of its own.
    ("trixie-amd64", ["--binary"], ["PYTHON=/usr/bin/python3.13", "VENV=.venv-trixie-amd64", "BUILD=build-3.13"]),
    ("trixie-amd64", [], ["PYTHON=/usr/bin/python3.13", "VENV=.venv-trixie-amd64", "BUILD=build-trixie-amd64"]),
])
def test_a_roots_make_variables_come_from_the_table(capsys, name, flags, words):
    assert pythons.main(["make-vars", name, *flags]) == 0
    assert capsys.readouterr().out.split() == words


def test_each_python_has_a_venv_and_build_folder_of_its_own():
    assert len({p.venv for p in pythons.TABLE}) == len({p.folder for p in pythons.TABLE}) == len(pythons.TABLE)
    assert [(p.venv, p.folder) for p in pythons.TABLE if p.root is None and p.version == pythons.DEFAULT] \
        == [(".venv", "build")]


def test_make_vars_of_a_python_not_served_here_fail(capsys):
    assert pythons.main(["make-vars", "3.9"]) == 1
    assert "CPython 3.9 is not served" in capsys.readouterr().err

