"""bench/twin.py: the benchmark's twin of the addon, the module's calls written out.

An addon of the same shape as the app's, on the ORM stand-in, made into its
twin: both sides must give the same model (fields, create, numbering); the
app's own folder must make a twin that differs only where the calls were; any
other shape of the calls is refused with its place.
"""
import importlib
import sys
import textwrap

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "bench"))
import twin  # noqa: E402

BILL_TYPE = '''\
from types import SimpleNamespace

from ..cbase import cbase
from .orm import BaseModel, MetaModel, api, fields

cbase.patch_meta_model({"MetaModel": MetaModel})


def _numbering_model(method):
    made = api.model(method)
    made.through = "NUMBERING_API"
    return made


# Not the module's `api`: the create block must read this one.
NUMBERING_API = SimpleNamespace(model=_numbering_model)


class BillType(BaseModel):
    _name = "yv.bill.type"

    def dynamic_init_fields(attrs):
        cbase.setup_demo_fields({"fields": fields, "attrs": attrs})

    def dynamic_init_method(cls, attrs):
        cbase.setup_demo_methods({"__name__": __name__, "api": NUMBERING_API, "cls": cls})
'''
ORM = "import stub_orm\n\n_orm = stub_orm.new_orm()\nBaseModel, MetaModel, Environment = _orm.BaseModel, _orm.MetaModel, _orm.Environment\napi, fields = _orm.api, _orm.fields\n"


def addon(tmp_path, bill_type=BILL_TYPE):
    folder = tmp_path / "src" / twin.ADDON
    (folder / "models").mkdir(parents=True)
    (folder / "tests").mkdir()
    (folder / "__manifest__.py").write_text('{"name": "Bill Types", "depends": ["base"]}\n')
    (folder / "__init__.py").write_text("from . import models\n")
    (folder / "models" / "__init__.py").write_text("from . import bill_type\n")
    (folder / "cbase.py").write_text("import vq_base_data_cbase as cbase\n")
    (folder / "models" / "orm.py").write_text(ORM)
    (folder / "models" / "bill_type.py").write_text(bill_type)
    (folder / "tests" / "test_it.py").write_text("from .. import cbase\n")
    (folder / "groups.xml").write_text('<field name="groups" ref="vq_base_data.group_user"/>\n')
    return folder


@pytest.fixture
def both(tmp_path, monkeypatch):
    """The addon and its twin, each on an ORM stand-in of its own, imported."""
    twin.make(addon(tmp_path), tmp_path / "out")
    monkeypatch.syspath_prepend(str(tmp_path / "src"))
    monkeypatch.syspath_prepend(str(tmp_path / "out"))
    names = (twin.ADDON, twin.TWIN)
    yield [importlib.import_module(f"{name}.models.bill_type") for name in names]
    for name in [m for m in sys.modules if m.split(".")[0] in names]:
        del sys.modules[name]


def described(model):
    return {name: (type(f).__name__, f.string, f.readonly, f.copy, f.required) for name, f in model._fields.items()}


def test_the_twin_makes_the_same_model(both):
    compiled, plain = both
    assert "cbase" not in vars(plain)
    assert described(plain.BillType) == described(compiled.BillType)
    assert set(described(plain.BillType)) == {"number", "name"}
    for side in both:
        create = side.BillType.__dict__["create"]
        assert create.through == "NUMBERING_API"
        assert create.__module__ == side.__name__
        assert side.MetaModel.__new__.__name__ == "_new"  # patched
        env = importlib.import_module(f"{side.__package__}.orm").Environment({"yv.bill.type": "BT"})
        drawn = env["yv.bill.type"].create({"name": "Invoice"})
        given = env["yv.bill.type"].create({"name": "Receipt", "number": "X1"})
        assert (drawn.number, given.number) == ("BT0001", "X1")
        assert env.sequence.asked == ["yv.bill.type"]
        assert isinstance(drawn, side.BillType)


def test_the_twin_leaves_out_the_binary_and_its_tests(tmp_path):
    out = twin.make(addon(tmp_path), tmp_path / "out")
    assert out.name == twin.TWIN
    assert not (out / "cbase.py").exists() and not (out / "tests").exists()
    assert (out / "groups.xml").read_text() == '<field name="groups" ref="vq_base_data_py.group_user"/>\n'
    assert "plain-Python twin" in (out / "__manifest__.py").read_text()


def test_the_apps_own_folder_makes_a_twin_differing_only_by_the_calls(tmp_path):
    source = ROOT / "addon" / twin.ADDON
    out = twin.make(source, tmp_path)
    with_calls = []
    for path in sorted(p for p in source.rglob("*") if p.is_file() and p.suffix in twin.TEXT):
        relative = path.relative_to(source)
        if relative.parts[0] == "tests" or relative == twin.LOADER:
            continue
        expected = twin.OWN_NAME.sub(twin.TWIN, path.read_text(encoding="utf-8"))
        got = (out / relative).read_text(encoding="utf-8")
        if relative.name == "__manifest__.py":
            got = got.replace(" (plain-Python twin)", "", 1)
        if got != expected:
            with_calls.append(relative)
            assert "cbase." in path.read_text(encoding="utf-8"), f"{relative} changed without a call of the module"
    assert with_calls, "no file of the app was rewritten"


def with_edit(old, new):
    assert old in BILL_TYPE
    return BILL_TYPE.replace(old, new)


@pytest.mark.parametrize("source, refusal", [
    (with_edit('cbase.setup_demo_fields({"fields": fields, "attrs": attrs})',
               "cbase.setup_demo_fields(dict(fields=fields, attrs=attrs))"), "not given a dict"),
    (with_edit('cbase.setup_demo_methods({"__name__": __name__, "api": NUMBERING_API, "cls": cls})', "pass"),
     "calls of setup_demo_methods were not found"),
    (with_edit('cbase.patch_meta_model({"MetaModel": MetaModel})',
               'cbase.patch_meta_model({"MetaModel": MetaModel})\ncbase.patch_meta_model({"MetaModel": MetaModel})'),
     "called a second time"),
    (with_edit('cbase.setup_demo_fields({', 'made = cbase.setup_demo_fields({'), "otherwise than as a call statement"),
    (with_edit("from ..cbase import cbase", "from ..cbase import cbase as cbase"), "imported otherwise"),
    (with_edit('cbase.patch_meta_model({"MetaModel": MetaModel})', 'cbase.patch_meta_model({"Meta": MetaModel})'),
     "is not given MetaModel"),
    (with_edit(', "cls": cls})', "})"), "reads cls, which its namespace"),
    (with_edit('"attrs": attrs})', '"attrs": attrs})\n        name = attrs["_name"]'), "would bind name"),
    (with_edit("class BillType", "_new = None\n\n\nclass BillType"), "would bind _new"),
    (with_edit("cbase.setup_demo_fields(", "cbase.setup_other_fields("), "not a function of src/main.cpp"),
    (with_edit('"__name__": __name__', '"__name__": "elsewhere"'), "given __name__ other than the scope's own"),
])
def test_other_shapes_of_the_calls_are_refused(tmp_path, source, refusal):
    with pytest.raises(twin.Refused, match=refusal):
        twin.make(addon(tmp_path, source), tmp_path / "out")


@pytest.mark.parametrize("old, new, refusal", [
    ("run_block(create_block, ns);", "run_block(other_block, ns);", "setup_demo_methods does not run one"),
    ("py::dict ns;  //", "py::dict ns(std::move(obj));  //", "patch_meta_model no longer builds"),
])
def test_a_main_cpp_of_another_shape_is_refused(tmp_path, old, new, refusal):
    main_cpp = tmp_path / "main.cpp"
    source = (ROOT / "src" / "main.cpp").read_text(encoding="utf-8")
    assert old in source
    main_cpp.write_text(source.replace(old, new, 1), encoding="utf-8")
    with pytest.raises(twin.Refused, match=refusal):
        twin.make(addon(tmp_path), tmp_path / "out", main_cpp)
