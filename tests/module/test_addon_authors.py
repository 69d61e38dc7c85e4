"""docs/addon-authors.md: its example addon as the page gives it (the Odoo run
installs the same files, harness/odoo_host/example.py), its one patch per
process shared between addons and copies of the module, and the errors it
lists as the module raises them."""
import ast
import csv
import importlib
import io
import pathlib
import re
import sys
import traceback
import types
import xml.etree.ElementTree as ET

import pytest

from tools import addon_example
import vq_base_data_cbase as cbase

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
PAGE = ROOT / "docs" / "addon-authors.md"
MODEL_FILE = "models/my_doc_type.py"


@pytest.fixture(scope="module")
def example():
    return addon_example.files(PAGE)


def test_the_page_gives_a_whole_addon(example):
    manifest = ast.literal_eval(example["__manifest__.py"])
    # Odoo checks the distribution by its name: the module's own.
    project = re.search(r'^name = "(.+)"$', (ROOT / "pyproject.toml").read_text(), re.M)[1]
    assert manifest["external_dependencies"] == {"python": [project]}
    assert set(manifest["data"]) <= set(example), "a data file of the manifest has no block on the page"
    for inside, text in example.items():
        if inside.endswith(".py"):
            compile(text, inside, "exec")
        elif inside.endswith(".xml"):
            ET.fromstring(text.encode())
        elif inside.endswith(".csv"):
            rows = list(csv.DictReader(io.StringIO(text)))
            assert rows and all(row["model_id:id"] == "model_my_doc_type" for row in rows)
    # Each package imports what lies in it.
    assert example["__init__.py"].split() == ["from", ".", "import", "models"]
    assert example["models/__init__.py"].split() == ["from", ".", "import", "my_doc_type"]


@pytest.mark.parametrize("page, problem", [
    ("```python other/__manifest__.py\n{}\n```\n", "no block is tagged my_doc_type/__manifest__.py"),
    ("```python my_doc_type/__manifest__.py\n{}\n```\n```python my_doc_type/__manifest__.py\n{}\n```\n",
     "two blocks are tagged my_doc_type/__manifest__.py"),
    ("```python my_doc_type/__manifest__.py\n{}\n```\n```python my_doc_type/../x.py\nx\n```\n",
     "names no file inside my_doc_type/"),
    ("```python my_doc_type\nx\n```\n", "names no file inside my_doc_type/"),
], ids=["no-manifest", "twice", "outside", "the-folder"])
def test_a_page_that_gives_no_addon_is_refused(tmp_path, page, problem):
    (tmp_path / "page.md").write_text(page)
    with pytest.raises(addon_example.PageError, match=problem):
        addon_example.files(tmp_path / "page.md")


def test_written_as_the_page_gives_it(tmp_path, example):
    addon = addon_example.write(tmp_path, PAGE)
    written = {str(p.relative_to(addon)): p.read_text() for p in addon.rglob("*") if p.is_file()}
    assert written == example
    # Untagged blocks (shell lines, other snippets) are no files of it.
    assert "```" not in "".join(written.values())


def patching_code(example):
    """The model file's module_hook_installed and the statement that patches
    once, as the page gives them, compiled apart from Odoo."""
    tree = ast.parse(example[MODEL_FILE])
    wanted = [node for node in tree.body
              if isinstance(node, ast.FunctionDef) and node.name == "module_hook_installed"
              or isinstance(node, ast.If) and "module_hook_installed" in ast.unparse(node.test)]
    assert len(wanted) == 2, "the page's model file lost its check or its patch"
    return compile(ast.Module(body=wanted, type_ignores=[]), MODEL_FILE, "exec")


def addon_import(code, meta, module=cbase):
    """One addon's import of the model file: the check, then the patch if it is needed."""
    namespace = {"cbase": module, "MetaModel": meta}
    exec(code, namespace)
    return namespace["module_hook_installed"]


def hooks_run(orm):
    """How often a new class's hooks ran."""
    calls = []

    class Counted(orm.BaseModel):
        _name = "counted"

        def dynamic_init_fields(attrs):
            calls.append("fields")

        def dynamic_init_method(cls, attrs):
            calls.append("method")
    return calls


def test_one_patch_whichever_addon_comes_first(orm, example):
    code = patching_code(example)
    installed = addon_import(code, orm.MetaModel)  # the first addon: patches
    addon_import(code, orm.MetaModel)              # the second: sees it
    assert installed(orm.MetaModel)
    assert hooks_run(orm) == ["fields", "method"]


def test_no_patch_after_one_made_without_the_check(orm, example):
    cbase.patch_meta_model({"MetaModel": orm.MetaModel})  # an addon that does not ask
    addon_import(patching_code(example), orm.MetaModel)
    assert hooks_run(orm) == ["fields", "method"]


@pytest.fixture
def other_copy(module_path, tmp_path, monkeypatch):
    """The module inside another addon: the same binary, imported as that package's."""
    package = tmp_path / "other_addon"
    package.mkdir()
    (package / "__init__.py").write_text("")
    (package / module_path.name).symlink_to(module_path)
    monkeypatch.syspath_prepend(str(tmp_path))
    try:
        yield importlib.import_module("other_addon.vq_base_data_cbase")
    finally:
        sys.modules.pop("other_addon.vq_base_data_cbase", None)
        sys.modules.pop("other_addon", None)


def test_a_copy_of_the_module_sees_the_other_copys_patch(orm, example, other_copy):
    assert other_copy is not cbase
    code = patching_code(example)
    addon_import(code, orm.MetaModel, other_copy)
    addon_import(code, orm.MetaModel, cbase)
    assert hooks_run(orm) == ["fields", "method"]


def test_the_check_knows_the_module_s_hook_only(orm, example):
    """Not any __new__ put on the metaclass: an ORM's own, or another wrapper of it."""
    installed = addon_import(patching_code(example), type("Meta", (type,), {}))
    assert not installed(orm.MetaModel)
    old_new = orm.MetaModel.__new__

    def _new(cls, name, bases, attrs):
        return old_new(cls, name, bases, attrs)
    orm.MetaModel.__new__ = _new
    assert not installed(orm.MetaModel)
    cbase.patch_meta_model({"MetaModel": orm.MetaModel})
    assert installed(orm.MetaModel)


class Record:
    pass


# The errors met most, as the module raises them: (call, type, the start of
# the message, the line of the block, "<string>", where it failed; None:
# before any block ran).
ERRORS = {
    "fields-missing": (lambda: cbase.setup_demo_fields({"attrs": {}}), NameError, "name 'fields' is not defined", 4),
    "attrs-missing": (lambda: cbase.setup_demo_fields({"fields": types.SimpleNamespace(Char=dict)}),
                      NameError, "name 'attrs' is not defined", 5),
    "api-missing": (lambda: cbase.setup_demo_methods({"__name__": "m", "cls": Record}), NameError, "name 'api' is not defined", 4),
    "cls-missing": (lambda: cbase.setup_demo_methods({"__name__": "m", "api": type("api", (), {"model": staticmethod(lambda f: f)})}),
                    NameError, "name 'cls' is not defined", 10),
    "none-fields": (lambda: cbase.setup_demo_fields(None), TypeError, "'NoneType' object is not iterable", None),
    "none-patch": (lambda: cbase.patch_meta_model(None), TypeError, "'NoneType' object is not subscriptable", None),
    "no-metamodel": (lambda: cbase.patch_meta_model({}), KeyError, "'MetaModel'", None),
    "no-argument": (lambda: cbase.setup_demo_fields(), TypeError, "setup_demo_fields(): incompatible function arguments",
                    None),
}


@pytest.mark.parametrize("case", list(ERRORS))
def test_the_errors_the_page_lists(case):
    call, kind, message, line = ERRORS[case]
    with pytest.raises(kind) as raised:
        call()
    # The first line: pybind11 lists the signatures after it.
    assert str(raised.value).split("\n")[0].startswith(message)
    innermost = traceback.extract_tb(raised.value.__traceback__)[-1]
    assert (innermost.filename, innermost.lineno) == ("<string>", line) if line else innermost.filename != "<string>"
    assert f"{kind.__name__}: {message}" in PAGE.read_text(), f"the page does not list {kind.__name__}: {message}"
