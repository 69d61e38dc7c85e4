"""Bad arguments: each gives the exception its own failing step raises, and changes nothing it should not."""
import pytest

import vq_base_data_cbase as vq


class Boom(Exception):
    pass


class RaisingGetitem:
    def __getitem__(self, key):
        raise Boom("getitem")


class RaisingKeys:
    """A mapping by protocol (has keys) whose keys() raises: dict() calls it."""
    def keys(self):
        raise Boom("keys")

    def __getitem__(self, key):
        return None


class RaisingIter:
    def __iter__(self):
        raise Boom("iter")


class HalfPairs:
    def __iter__(self):
        yield ("fields", None)
        raise Boom("iter midway")


class FrozenNewMeta(type):
    """A metaclass whose class attributes cannot be set."""
    def __setattr__(cls, name, value):
        raise Boom(f"cannot set {name}")


class Frozen(type, metaclass=FrozenNewMeta):
    pass


@pytest.mark.parametrize("arg,exc", [
    (None, TypeError), (0, TypeError), (1.5, TypeError), ("MetaModel", TypeError),
    (b"MetaModel", TypeError), ([], TypeError), ([("MetaModel", type)], TypeError),
    ((), TypeError), ({}, KeyError), (RaisingGetitem(), Boom),
    ({"MetaModel": None}, AttributeError), ({"MetaModel": 3}, AttributeError),
    ({"MetaModel": type}, TypeError), ({"MetaModel": dict}, TypeError),
    ({"MetaModel": Frozen}, Boom),
], ids=lambda v: type(v).__name__ if not isinstance(v, dict) else "-".join(map(str, v.values())) or "{}")
def test_patch_meta_model_bad_input(arg, exc):
    before = {t: t.__dict__.get("__new__") for t in (type, dict, Frozen)}
    with pytest.raises(exc):
        vq.patch_meta_model(arg)
    assert {t: t.__dict__.get("__new__") for t in (type, dict, Frozen)} == before


@pytest.mark.parametrize("entry", [0, "x", b"", 1.0, [], {}])
@pytest.mark.parametrize("hook", ["dynamic_init_fields", "dynamic_init_method"])
def test_non_callable_hook_entries(orm, hook, entry):
    vq.patch_meta_model({"MetaModel": orm.MetaModel})
    with pytest.raises(TypeError, match="is not callable"):
        orm.MetaModel("C", (orm.BaseModel,), {hook: entry})
    if hook == "dynamic_init_fields":
        assert ("new", "C") not in orm.MetaModel.trace  # no class object was made
    assert ("init", "C") not in orm.MetaModel.trace


@pytest.mark.parametrize("fn", [vq.setup_demo_fields, vq.setup_demo_methods], ids=lambda f: f.__name__)
@pytest.mark.parametrize("arg,exc", [
    (None, TypeError), (0, TypeError), (1.5, TypeError), ("ab", ValueError), (b"ab", TypeError),
    ([1], TypeError), ([("a",)], ValueError), ([("a", 1, 2)], ValueError), ((("a", 1), 2), TypeError),
    (RaisingKeys(), Boom), (RaisingIter(), Boom), (HalfPairs(), Boom),
    (RaisingGetitem(), Boom),  # dict() iterates it by the old sequence protocol
], ids=repr)
def test_demo_functions_bad_input(fn, arg, exc):
    with pytest.raises(exc):
        fn(arg)


@pytest.mark.parametrize("attrs,exc", [(None, TypeError), ((), TypeError), (frozenset(), TypeError),
                                        ("s", TypeError)])
def test_fields_into_attrs_that_refuse_items(orm, attrs, exc):
    ns = {"fields": orm.fields, "attrs": attrs}
    with pytest.raises(exc):
        vq.setup_demo_fields(ns)
    assert "number" in ns and "name" not in ns


@pytest.mark.parametrize("fields,exc", [(None, AttributeError), (object(), AttributeError), (1, AttributeError)])
def test_fields_without_char(fields, exc):
    attrs = {}
    with pytest.raises(exc, match="Char"):
        vq.setup_demo_fields({"fields": fields, "attrs": attrs})
    assert attrs == {}


@pytest.mark.parametrize("api,exc", [(None, AttributeError), (object(), AttributeError),
                                     (type("A", (), {"model": 5}), TypeError)])
def test_api_without_usable_model(api, exc):
    ns = {"api": api, "cls": type("M", (), {})}
    with pytest.raises(exc):
        vq.setup_demo_methods(ns)
    assert "create" not in ns and "create" not in vars(ns["cls"])
