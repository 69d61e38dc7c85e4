"""The class-creation hook that patch_meta_model installs on a metaclass."""
import inspect

import pytest

import vq_base_data_cbase as vq


@pytest.fixture(params=["own-new", "type-new"])
def meta(request):
    """A fresh metaclass that logs its __init__, and its __new__ when it has its own."""
    log = []

    def __init__(cls, name, bases, attrs):
        log.append(("init", name))
        type.__init__(cls, name, bases, attrs)

    def __new__(mcs, name, bases, attrs):
        log.append(("new", name))
        return type.__new__(mcs, name, bases, attrs)

    own_new = request.param == "own-new"
    m = type("MetaModel", (type,), {"__init__": __init__, **({"__new__": __new__} if own_new else {})})
    m.log = log
    m.new_step = ["new"] if own_new else []
    return m


def events(log):
    return [e[0] for e in log]


def test_hooks_run_around_creation_before_init(meta):
    vq.patch_meta_model({"MetaModel": meta})

    def fields(attrs):
        meta.log.append(("fields", attrs.get("marker")))
        attrs["added"] = "by-fields"

    def method(new_class, attrs):
        meta.log.append(("method", new_class.__name__, new_class.__dict__.get("added"), attrs.get("added")))

    cls = meta("C", (), {"marker": "m", "dynamic_init_fields": fields, "dynamic_init_method": method})
    assert events(meta.log) == ["fields", *meta.new_step, "method", "init"]
    assert meta.log[0] == ("fields", "m")
    # dynamic_init_method gets the finished class and the same attrs, with the added entry.
    assert meta.log[-2] == ("method", "C", "by-fields", "by-fields")
    assert cls.added == "by-fields"
    assert callable(cls.dynamic_init_fields) and callable(cls.dynamic_init_method)


def test_the_attrs_passed_on_are_the_class_body_namespace(orm):
    seen = []
    vq.patch_meta_model({"MetaModel": orm.MetaModel})

    class Model(orm.BaseModel):
        def dynamic_init_fields(attrs):
            seen.append(attrs)

        def dynamic_init_method(new_class, attrs):
            seen.append(attrs)
            seen.append(new_class)

    assert seen[0] is seen[1]
    assert seen[0]["__qualname__"].endswith("Model")
    assert seen[2] is Model
    assert orm.MetaModel.trace[-2:] == [("new", "Model"), ("init", "Model")]


@pytest.mark.parametrize("value", [None, "absent"])
def test_class_without_entries_is_created_as_before(meta, value):
    vq.patch_meta_model({"MetaModel": meta})
    body = {} if value == "absent" else {"dynamic_init_fields": None, "dynamic_init_method": None}
    cls = meta("Plain", (), dict(body, x=1))
    assert cls.x == 1 and type(cls) is meta
    assert events(meta.log) == [*meta.new_step, "init"]


@pytest.mark.parametrize("falsy", [0, False, ""])
def test_false_but_not_none_entries_are_called(meta, falsy):
    # Presence is an identity test against None: a false entry is still called.
    vq.patch_meta_model({"MetaModel": meta})
    with pytest.raises(TypeError, match="not callable"):
        meta("C", (), {"dynamic_init_fields": falsy})
    with pytest.raises(TypeError, match="not callable"):
        meta("C", (), {"dynamic_init_method": falsy})


def test_inherited_entries_are_not_hooked(meta):
    vq.patch_meta_model({"MetaModel": meta})
    calls = []
    base = meta("Base", (), {"dynamic_init_fields": lambda attrs: calls.append("fields"),
                             "dynamic_init_method": lambda c, attrs: calls.append(c.__name__)})
    sub = meta("Sub", (base,), {})
    assert calls == ["fields", "Base"]
    assert sub.dynamic_init_fields is base.dynamic_init_fields


def test_two_patches_nest(meta):
    vq.patch_meta_model({"MetaModel": meta})
    first_new = meta.__new__
    vq.patch_meta_model({"MetaModel": meta})
    assert meta.__new__ is not first_new
    assert meta.__new__.__globals__["_old_new"] is first_new
    calls = []
    meta("C", (), {"dynamic_init_fields": lambda attrs: calls.append("fields"),
                   "dynamic_init_method": lambda c, attrs: calls.append("method")})
    assert calls == ["fields", "fields", "method", "method"]
    assert meta.log.count(("init", "C")) == 1


def test_caller_mapping_is_only_read(meta):
    arg = {"MetaModel": meta, "other": 1}
    assert vq.patch_meta_model(arg) is None
    assert arg == {"MetaModel": meta, "other": 1}
    ns = meta.__new__.__globals__
    assert ns is not arg
    assert set(ns) == {"MetaModel", "_old_new", "_new", "__builtins__"}


def test_any_mapping_with_item_access_serves(meta):
    class Lookup:
        def __getitem__(self, key):
            assert key == "MetaModel"
            return meta
    vq.patch_meta_model(Lookup())
    assert meta.__new__.__name__ == "_new"


def test_installed_new_has_fixed_signature(meta):
    vq.patch_meta_model({"MetaModel": meta})
    assert str(inspect.signature(meta.__new__)) == "(cls, name, bases, attrs)"
    with pytest.raises(TypeError):
        meta("C", (), {}, extra=1)


def test_old_new_is_read_late(meta):
    vq.patch_meta_model({"MetaModel": meta})
    ns = meta.__new__.__globals__
    original, swapped = ns["_old_new"], []

    def replacement(cls, name, bases, attrs):
        swapped.append(name)
        return original(cls, name, bases, attrs)
    ns["_old_new"] = replacement
    meta("Late", (), {})
    assert swapped == ["Late"]


@pytest.mark.parametrize("arg,exc", [
    ({}, KeyError),
    ({"metamodel": type}, KeyError),
    (None, TypeError),
    (42, TypeError),
    (pytest, TypeError),  # a module: attribute access is not item access
])
def test_bad_argument_leaves_metaclass_alone(meta, arg, exc):
    before = meta.__dict__.get("__new__")
    with pytest.raises(exc):
        vq.patch_meta_model(arg)
    assert meta.__dict__.get("__new__") is before
    meta("After", (), {"dynamic_init_fields": 0})  # still unhooked: 0 is never called


@pytest.mark.parametrize("target", [type, int, None, 3], ids=["type", "int", "None", "int-value"])
def test_unpatchable_metamodel_raises_interpreter_error(target):
    with pytest.raises((TypeError, AttributeError)):
        vq.patch_meta_model({"MetaModel": target})
    if isinstance(target, type):
        assert target.__new__.__name__ == "__new__"


def test_hook_exceptions_pass_unchanged(meta):
    vq.patch_meta_model({"MetaModel": meta})
    boom = LookupError("from the hook")

    def raising(*args):
        raise boom

    with pytest.raises(LookupError) as err:
        meta("C", (), {"dynamic_init_fields": raising})
    assert err.value is boom
    assert ("init", "C") not in meta.log and ("new", "C") not in meta.log

    with pytest.raises(LookupError) as err:
        meta("D", (), {"dynamic_init_method": raising})
    assert err.value is boom
    assert ("init", "D") not in meta.log


def test_old_new_failure_creates_nothing(meta):
    vq.patch_meta_model({"MetaModel": meta})
    calls = []
    with pytest.raises(TypeError):
        meta("C", (42,), {"dynamic_init_method": lambda c, a: calls.append(c)})
    assert calls == []


def test_classes_created_before_the_patch_are_not_revisited(meta):
    early = meta("Early", (), {"dynamic_init_method": lambda c, a: pytest.fail("ran")})
    vq.patch_meta_model({"MetaModel": meta})
    assert type(early) is meta
