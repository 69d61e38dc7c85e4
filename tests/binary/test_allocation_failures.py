"""A failed allocation at any point of a call ends in a Python exception, and the next call works."""
import sys
import warnings

import pytest

import faults

SETUP = """
    import textwrap  # imported up front: its first import is not the call's work
    import vq_base_data_cbase as vq, stub_orm
    orm = stub_orm.new_orm()
    attrs = {}
    class Parent:
        def create(self, vals):
            return vals
    class Model(Parent):
        pass
    hooked = stub_orm.new_orm()
    vq.patch_meta_model({'MetaModel': hooked.MetaModel})
    def fields_hook(a):
        vq.setup_demo_fields({'fields': hooked.fields, 'attrs': a})
"""

# name: (step under injection, check afterwards, how far to sweep at most)
CASES = {
    "patch_meta_model": (
        "vq.patch_meta_model({'MetaModel': orm.MetaModel})",
        """
        vq.patch_meta_model({'MetaModel': orm.MetaModel})
        seen = []
        orm.MetaModel('C', (), {'dynamic_init_method': lambda c, a: seen.append(c.__name__)})
        assert seen[-1:] == ['C'], seen
        """, 1000),
    "setup_demo_fields": (
        "vq.setup_demo_fields({'fields': orm.fields, 'attrs': attrs})",
        """
        fresh = {}
        vq.setup_demo_fields({'fields': orm.fields, 'attrs': fresh})
        assert [f.string for f in fresh.values()] == ['编码', '名称']
        """, 800),
    "setup_demo_methods": (
        "vq.setup_demo_methods({'api': orm.api, 'cls': Model})",
        """
        vq.setup_demo_methods({'api': orm.api, 'cls': Model})
        r = Model()
        r.env = orm.Environment({'yv.bill.type': 'BT'})
        assert r.create({}) == {'number': 'BT0001'}
        """, 900),
    "hooked class creation": (
        "hooked.MetaModel('C', (hooked.BaseModel,), {'dynamic_init_fields': fields_hook})",
        """
        C = hooked.MetaModel('D', (hooked.BaseModel,), {'dynamic_init_fields': fields_hook})
        assert list(C._fields) == ['number', 'name']
        """, 1300),
}

# The sweep of a call ends once this many points in a row ran it untouched.
QUIET = 150

# What pybind11 raises when the interpreter fails under it: the allocation of a
# handle, or a C API call that returned failure without setting an exception.
PYBIND11_RUNTIME_ERRORS = {
    "Could not allocate dict object!",
    "Could not allocate tuple object!",
    "Internal error: pybind11::error_already_set called while Python error indicator not set.",
    "local_internals: could not successfully initialize the loader_life_support TLS key!",
}


# CPython 3.13 raises AttributeError for the attribute being set, instead of
# MemoryError, when an allocation fails while it sets an attribute of a class
# (test_plain_setattr_on_a_class_shows_it: plain Python does it): the blocks'
# setattr(cls, 'create', ...) and the ORM stand-in's cls._fields = ...
SETATTR_ON_A_CLASS = {"type object 'Model' has no attribute 'create'",
                      "type object 'C' has no attribute '_fields'"} if sys.version_info >= (3, 13) else set()


@pytest.fixture(scope="module", params=list(CASES))
def sweep(request, module_path, tmp_path_factory):
    step, after, upto = CASES[request.param]
    source = faults.child_source([str(module_path.parent), str(faults.ROOT / "demo")], SETUP, step, after)
    outcomes = faults.sweep_call(source, module_path, str(tmp_path_factory.mktemp("children")), upto, QUIET)
    print(f"\n{request.param}: {len(outcomes)} allocation points: {faults.summary(outcomes)}")
    for line in faults.deaths(outcomes):
        print(f"  {line}")
    return request.param, outcomes


def test_no_dead_process_outside_the_interpreter(sweep):
    name, outcomes = sweep
    # The interpreter's own crashes pass, but show in every run's warnings summary.
    for line in faults.deaths([o for o in outcomes if o.crash_site == "interpreter"]):
        warnings.warn(f"{name}: {line}", stacklevel=1)
    assert faults.unexplained_deaths(outcomes) == []


def test_the_next_call_works(sweep):
    _, outcomes = sweep
    assert faults.broken_afterwards(outcomes) == []


def test_every_failure_is_a_known_python_exception(sweep):
    _, outcomes = sweep
    results = [o for o in outcomes if o.returncode == 0]
    odd = [(o.n, o.result) for o in results if o.result != "ok" and not (
        o.exc_type == "MemoryError"
        or (o.exc_type == "RuntimeError" and o.result.split(" ", 3)[3] in PYBIND11_RUNTIME_ERRORS)
        or (o.exc_type == "AttributeError" and o.result.split(" ", 3)[3] in SETATTR_ON_A_CLASS))]
    assert odd == []
    assert any(o.exc_type == "MemoryError" for o in results)  # the sweep did hit the call


def test_sweep_covers_the_whole_call(sweep):
    name, outcomes = sweep
    tail = outcomes[-QUIET:]
    assert [o.n for o in tail if o.result != "ok"] == [], f"{name}: sweep further"


@pytest.mark.skipif(sys.version_info < (3, 13), reason="CPython before 3.13 raises MemoryError there")
def test_plain_setattr_on_a_class_shows_it(module_path, tmp_path):
    # The block as the module runs it (compiled, then run in a dict of its
    # own), in plain Python.
    setup = """
        class Parent:
            def create(self, vals):
                return vals
        class Model(Parent):
            pass
        BLOCK = compile("def create(self, vals):\\n    return super(cls, self).create(vals)\\n"
                        "setattr(cls, 'create', create)\\n", "<string>", "exec")
    """
    source = faults.child_source([], setup, "exec(BLOCK, {'cls': Model})", "")
    outcomes = faults.sweep(source, range(1, 301), module_path, str(tmp_path))
    assert "exc AttributeError - type object 'Model' has no attribute 'create'" in {o.result for o in outcomes}


def test_a_sweep_stops_once_the_call_is_over(module_path, tmp_path):
    # A step of a few hundred allocations: the sweep ends a quiet stretch past
    # its last failure, far below the bound, and not before.
    source = faults.child_source([], "", "[str(i) * 2 for i in range(300)]", "")
    outcomes = faults.sweep_call(source, module_path, str(tmp_path), 5000, quiet=50, chunk=100)
    last_failure = max(o.n for o in outcomes if o.result != "ok")
    assert [o.n for o in outcomes] == list(range(1, len(outcomes) + 1))
    assert last_failure + 50 <= len(outcomes) < last_failure + 50 + 100
