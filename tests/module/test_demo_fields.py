"""setup_demo_fields: the number and name fields put into a class namespace."""
import types

import pytest

import vq_base_data_cbase as vq


class Recorder:
    """fields stand-in that records every Char call; `fail_at` makes call k raise."""

    def __init__(self, fail_at=None):
        self.calls, self.fail_at = [], fail_at

    def Char(self, *args, **kwargs):
        self.calls.append((args, kwargs))
        if len(self.calls) == self.fail_at:
            raise RuntimeError(f"Char call {self.fail_at} failed")
        return ("field", len(self.calls))


def test_fields_and_keywords(orm):
    attrs = {}
    ns = {"fields": orm.fields, "attrs": attrs}
    assert vq.setup_demo_fields(ns) is None
    assert list(attrs) == ["number", "name"]
    number, name = attrs["number"], attrs["name"]
    assert (number.string, number.readonly, number.copy, number.required) == ("编码", True, False, False)
    assert (name.string, name.readonly, name.copy, name.required) == ("名称", False, True, True)
    assert len(number.string) == len(name.string) == 2
    # The dict is the namespace itself: the block's names land in it.
    assert ns["number"] is number and ns["name"] is name
    assert "__builtins__" in ns


def test_exact_calls():
    rec, attrs = Recorder(), {}
    vq.setup_demo_fields({"fields": rec, "attrs": attrs})
    assert rec.calls == [((), {"string": "编码", "readonly": True, "copy": False}),
                         ((), {"string": "名称", "required": True})]
    assert attrs == {"number": ("field", 1), "name": ("field", 2)}


def test_dict_subclass_is_used_directly():
    class Namespace(dict):
        pass
    ns = Namespace(fields=Recorder(), attrs={})
    vq.setup_demo_fields(ns)
    assert type(ns) is Namespace and {"number", "name", "__builtins__"} <= set(ns)


@pytest.mark.parametrize("make", [
    lambda rec, attrs: types.MappingProxyType({"fields": rec, "attrs": attrs}),
    lambda rec, attrs: [("fields", rec), ("attrs", attrs)],
    lambda rec, attrs: (("fields", rec), ("attrs", attrs)),
    lambda rec, attrs: iter([("fields", rec), ("attrs", attrs)]),
], ids=["mappingproxy", "list-of-pairs", "tuple-of-pairs", "iterator"])
def test_other_arguments_are_copied_not_written(make):
    rec, attrs = Recorder(), {}
    arg = make(rec, attrs)
    snapshot = list(arg.items()) if hasattr(arg, "items") else None
    vq.setup_demo_fields(arg)
    assert attrs == {"number": ("field", 1), "name": ("field", 2)}
    if snapshot is not None:
        assert list(arg.items()) == snapshot


@pytest.mark.parametrize("arg,exc,message", [
    (None, TypeError, "'NoneType' object is not iterable"),
    (7, TypeError, "'int' object is not iterable"),
    ([1, 2], TypeError, "cannot convert dictionary update sequence element #0"),
    ([("fields", 1, 2)], ValueError, "dictionary update sequence element #0 has length 3; 2 is required"),
    ("ab", ValueError, "has length 1; 2 is required"),
])
def test_unconvertible_argument_raises_dicts_error(arg, exc, message):
    with pytest.raises(exc, match=message.replace("(", r"\(").replace(")", r"\)")):
        vq.setup_demo_fields(arg)


def test_unconvertible_triple_runs_no_block():
    rec = Recorder()
    with pytest.raises(ValueError):
        vq.setup_demo_fields([("fields", rec), ("attrs", {}), ("x", 1, 2)])
    assert rec.calls == []


@pytest.mark.parametrize("ns,missing,bound", [
    ({"attrs": {}}, "fields", set()),
    ({"fields": Recorder()}, "attrs", {"number"}),
])
def test_missing_names_raise_name_error(ns, missing, bound):
    with pytest.raises(NameError, match=f"name '{missing}' is not defined"):
        vq.setup_demo_fields(ns)
    assert {"number", "name"} & set(ns) == bound


@pytest.mark.parametrize("fail_at,attrs_after,ns_names", [
    (1, {}, set()),
    (2, {"number": ("field", 1)}, {"number"}),
])
def test_partial_effects_stay(fail_at, attrs_after, ns_names):
    attrs = {}
    ns = {"fields": Recorder(fail_at), "attrs": attrs}
    with pytest.raises(RuntimeError, match=f"Char call {fail_at} failed"):
        vq.setup_demo_fields(ns)
    assert attrs == attrs_after
    assert {"number", "name"} & set(ns) == ns_names


def test_attrs_that_refuse_items_keep_what_was_bound():
    ns = {"fields": Recorder(), "attrs": ()}
    with pytest.raises(TypeError, match="does not support item assignment"):
        vq.setup_demo_fields(ns)
    assert "number" in ns and "name" not in ns


def test_second_run_replaces_both_fields(orm):
    attrs = {}
    vq.setup_demo_fields({"fields": orm.fields, "attrs": attrs})
    first = dict(attrs)
    vq.setup_demo_fields({"fields": orm.fields, "attrs": attrs})
    assert list(attrs) == ["number", "name"]
    assert attrs["number"] is not first["number"] and attrs["name"] is not first["name"]
