"""setup_demo_methods: the create that numbers new records from 'yv.bill.type'."""
import pytest

import vq_base_data_cbase as vq

CODE = "yv.bill.type"


class Api:
    """api stand-in whose model decorator records what it was given."""

    def __init__(self):
        self.decorated = []

    def model(self, fn):
        self.decorated.append(fn)
        return fn


@pytest.fixture
def setup(orm):
    """A parent with a recording create, a model class under it, and an environment."""
    class Parent:
        received = []

        def create(self, vals):
            Parent.received.append(vals)
            return ("created", vals.get("number"))

    class Model(Parent):
        def create(self, vals):
            raise AssertionError("replaced by the installed create")

    env = orm.Environment({CODE: "BT"})

    def record(cls=Model):
        r = cls.__new__(cls)
        r.env = env
        return r

    return Parent, Model, env, record


def install(cls, api=None, **extra):
    ns = {"api": api or Api(), "cls": cls, **extra}
    assert vq.setup_demo_methods(ns) is None
    return ns


@pytest.mark.parametrize("vals,number,asked", [
    ({}, "BT0001", 1),
    ({"number": False}, "BT0001", 1),
    ({"number": ""}, "BT0001", 1),
    ({"number": None}, "BT0001", 1),
    ({"number": 0}, "BT0001", 1),
    ({"number": "X-42"}, "X-42", 0),
    ({"number": 7, "name": "n"}, 7, 0),
])
def test_number_filled_only_when_false(setup, vals, number, asked):
    Parent, Model, env, record = setup
    install(Model)
    result = record().create(vals)
    assert result == ("created", number)
    assert vals["number"] == number  # written into the caller's own mapping
    assert Parent.received == [vals] and Parent.received[0] is vals
    assert env.sequence.asked == [CODE] * asked


def test_slash_when_sequence_gives_nothing(setup, orm):
    Parent, Model, _, record = setup
    install(Model)
    r = record()
    r.env = orm.Environment({})  # no sequence for the code: next_by_code gives False
    vals = {"name": "x"}
    assert r.create(vals) == ("created", "/")
    assert vals == {"name": "x", "number": "/"}
    assert r.env.sequence.asked == [CODE]


def test_namespace_and_decorator(setup):
    _, Model, _, _ = setup
    api = Api()
    ns = install(Model, api)
    assert Model.__dict__["create"] is ns["create"] is api.decorated[0]
    assert ns["create"].__name__ == "create" and ns["create"].__globals__ is ns
    assert "__builtins__" in ns


def test_decorator_result_is_what_cls_gets(setup):
    _, Model, _, _ = setup
    marker = object()

    class MarkingApi:
        @staticmethod
        def model(fn):
            return marker
    install(Model, MarkingApi())
    assert Model.__dict__["create"] is marker


def test_list_of_pairs_still_sets_create(setup):
    _, Model, _, record = setup
    arg = [("api", Api()), ("cls", Model)]
    vq.setup_demo_methods(arg)
    assert len(arg) == 2
    assert record().create({}) == ("created", "BT0001")


def test_cls_is_read_when_create_runs(setup):
    Parent, Model, env, record = setup
    ns = install(Model)

    class Grand:
        def create(self, vals):
            return "grand"

    class Middle(Grand):
        def create(self, vals):
            return "middle"

    class Other(Middle):
        pass
    Other.create = Model.__dict__["create"]
    ns["cls"] = Middle  # super(Middle, self) now skips Middle's own create
    r = Other.__new__(Other)
    r.env = env
    assert r.create({}) == "grand"
    del ns["cls"]
    with pytest.raises(NameError, match="'cls'"):
        r.create({})


def test_self_not_instance_of_cls_fails_in_create(setup):
    _, Model, env, _ = setup
    install(Model)

    class Stranger:
        pass
    s = Stranger()
    s.env = env
    with pytest.raises(TypeError, match="super"):
        Model.__dict__["create"](s, {})


def test_numbered_once_however_often_installed(setup):
    Parent, Model, env, record = setup
    for _ in range(3):
        install(Model)
    vals = {}
    assert record().create(vals) == ("created", "BT0001")
    assert env.sequence.asked == [CODE]
    assert len(Parent.received) == 1


def test_sequence_failure_leaves_vals_unchanged(setup):
    _, Model, env, record = setup
    install(Model)

    def broken(code):
        raise LookupError("sequence down")
    env.sequence.next_by_code = broken
    vals = {"name": "x"}
    with pytest.raises(LookupError, match="sequence down"):
        record().create(vals)
    assert vals == {"name": "x"}


def test_parent_failure_keeps_the_number(setup):
    Parent, Model, env, record = setup
    install(Model)

    def refuse(self, vals):
        raise ValueError("parent refused")
    Parent.create = refuse
    vals = {}
    with pytest.raises(ValueError, match="parent refused"):
        record().create(vals)
    assert vals == {"number": "BT0001"}


def test_vals_without_get(setup):
    _, Model, _, record = setup
    install(Model)
    with pytest.raises(AttributeError, match="get"):
        record().create([("number", "x")])


def test_missing_api_binds_nothing(setup):
    _, Model, _, _ = setup
    ns = {"cls": Model}
    before = Model.__dict__["create"]
    with pytest.raises(NameError, match="'api'"):
        vq.setup_demo_methods(ns)
    assert "create" not in ns and Model.__dict__["create"] is before


@pytest.mark.parametrize("cls,exc", [(None, NameError), (int, TypeError), (3, AttributeError)],
                         ids=["missing", "builtin-type", "int-value"])
def test_cls_that_cannot_take_create(cls, exc):
    ns = {"api": Api()} if cls is None else {"api": Api(), "cls": cls}
    with pytest.raises(exc):
        vq.setup_demo_methods(ns)
    assert callable(ns["create"])  # bound before the failing setattr
    if isinstance(cls, type):
        assert "create" not in vars(cls)


@pytest.mark.parametrize("arg", [None, 5, [("api",)]])
def test_unconvertible_argument(setup, arg):
    _, Model, _, _ = setup
    before = Model.__dict__["create"]
    with pytest.raises((TypeError, ValueError)):
        vq.setup_demo_methods(arg)
    assert Model.__dict__["create"] is before


@pytest.mark.parametrize("frame_builtins", [
    {},
    {"__import__": __import__},  # enough for an import, not for setattr or super
])
def test_interpreter_builtins_from_a_restricted_frame(setup, frame_builtins):
    # The caller's frame has a small __builtins__; the block still gets the
    # interpreter's own, as PyRun_String would give it.
    import builtins
    Parent, Model, _, record = setup
    ns = {"api": Api(), "cls": Model}
    exec("vq.setup_demo_methods(ns)", {"__builtins__": frame_builtins, "vq": vq, "ns": ns})
    assert ns["__builtins__"] is builtins.__dict__
    assert record().create({}) == ("created", "BT0001")
