"""A model class hooked through the ORM stand-in, from class statement to numbered records."""
import os
import pathlib
import subprocess
import sys

import pytest

import vq_base_data_cbase as vq

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent


def define_bill_type(orm):
    fields, api = orm.fields, orm.api

    class BillType(orm.BaseModel):
        _name = "yv.bill.type"

        def dynamic_init_fields(attrs):
            vq.setup_demo_fields({"fields": fields, "attrs": attrs})

        def dynamic_init_method(cls, attrs):
            vq.setup_demo_methods({"api": api, "cls": cls})
    return BillType


@pytest.mark.parametrize("patches", [1, 2])
def test_model_gets_fields_and_numbered_create(orm, patches):
    for _ in range(patches):
        vq.patch_meta_model({"MetaModel": orm.MetaModel})
    BillType = define_bill_type(orm)
    assert list(BillType._fields) == ["number", "name"]
    assert BillType._fields["number"].name == "number"
    assert orm.MetaModel.registry["yv.bill.type"] is BillType
    assert BillType.__dict__["create"].api == "model"

    env = orm.Environment({"yv.bill.type": "BT"})
    one = env["yv.bill.type"].create({"name": "Invoice"})
    many = env["yv.bill.type"].create([{"name": "A"}, {"name": "B", "number": "B-9"}, {"name": "C"}])
    assert (one.number, one.name) == ("BT0001", "Invoice")
    assert [r.number for r in many] == ["BT0002", "B-9", "BT0003"]
    assert env.sequence.asked == ["yv.bill.type"] * 3
    assert env.created == [one, *many]


def test_derived_model_class_numbers_too(orm):
    vq.patch_meta_model({"MetaModel": orm.MetaModel})
    BillType = define_bill_type(orm)

    class Extended(BillType):  # not hooked itself: inherits fields and create
        _name = "yv.bill.type.extended"
    assert "create" not in vars(Extended) and list(Extended._fields) == ["number", "name"]
    env = orm.Environment({"yv.bill.type": "BT"})
    record = env["yv.bill.type.extended"].create({"name": "Sub"})
    assert type(record) is Extended and record.number == "BT0001"


def test_parent_validation_still_applies(orm):
    vq.patch_meta_model({"MetaModel": orm.MetaModel})
    define_bill_type(orm)
    env = orm.Environment({})
    vals = {}
    with pytest.raises(ValueError, match="missing required field"):
        env["yv.bill.type"].create(vals)
    assert vals == {"number": "/"}


def test_demo_prints_what_the_readme_promises(module_path):
    out = subprocess.run([sys.executable, str(ROOT / "demo" / "bill_type.py")], capture_output=True,
                         text=True, env={**os.environ, "PYTHONPATH": str(module_path.parent)})
    assert out.returncode == 0, out.stderr
    text = out.stdout
    assert "number  Char  label '编码'  readonly=True copy=False required=False" in text
    assert "name    Char  label '名称'  readonly=False copy=True required=True" in text
    assert "-> number 'BT0001'  (sequence asked 1x)" in text
    assert "-> number 'MANUAL-7'  (number given, sequence not asked)" in text
    assert "-> number 'BT0003', 'T-1'  (sequence asked 1x)" in text
    assert "-> number '/'  (sequence asked 1x)" in text
    assert "the sequence was asked 3 times for 5 records" in text
