"""Long runs keep memory flat, and a dropped patched metaclass is collected."""
import gc
import pathlib
import subprocess
import sys
import textwrap
import weakref

import vq_base_data_cbase as vq

CALLS, CLASSES, TRACED_CALLS = 100_000, 10_000, 10_000
# After warming up, a run may add at most this much. Leaking one 32-byte object
# per call would add about 1 MB to the traced run and 10 MB to the resident one;
# seen here: traced +20 kB, resident +1.5 MB.
TRACED_BOUND = 128 * 1024
RSS_BOUND = 6 * 1024 * 1024

LOOP = textwrap.dedent("""
    import gc, sys, tracemalloc
    sys.path[:0] = {paths!r}
    import vq_base_data_cbase as vq, stub_orm

    def rss():
        with open("/proc/self/statm") as f:
            return int(f.read().split()[1]) * 4096

    def round_(n):
        orm = stub_orm.new_orm()
        class Parent:
            def create(self, vals):
                return vals
        class Model(Parent):
            pass
        for _ in range(n):
            vq.patch_meta_model({{"MetaModel": type("M", (type,), {{}})}})
            vq.setup_demo_fields({{"fields": orm.fields, "attrs": {{}}}})
            vq.setup_demo_methods({{"api": orm.api, "cls": Model}})
        vq.patch_meta_model({{"MetaModel": orm.MetaModel}})
        hook = lambda attrs: vq.setup_demo_fields({{"fields": orm.fields, "attrs": attrs}})
        for i in range(n // 10):
            orm.MetaModel("C", (orm.BaseModel,), {{"dynamic_init_fields": hook}})
        del orm, Parent, Model, hook
        gc.collect()

    round_(2000)  # warm-up: caches, interned names, first-time allocations
    base_rss = rss()
    round_({calls})
    grown_rss = rss() - base_rss
    # tracemalloc slows each call several times: it watches a shorter run.
    tracemalloc.start()
    base_traced = tracemalloc.get_traced_memory()[0]
    round_({traced_calls})
    print(tracemalloc.get_traced_memory()[0] - base_traced, grown_rss)
""")


def test_memory_stays_flat_over_long_runs(module_path):
    demo = str(pathlib.Path(__file__).resolve().parent.parent.parent / "demo")
    script = LOOP.format(paths=[str(module_path.parent), demo], calls=CALLS, traced_calls=TRACED_CALLS)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=1800)
    assert out.returncode == 0, out.stderr
    traced, rss = map(int, out.stdout.split())
    print(f"\n{CALLS} calls of each function and {CLASSES} hooked classes: resident +{rss} B; "
          f"{TRACED_CALLS} calls and {TRACED_CALLS // 10} classes: traced +{traced} B")
    assert traced < TRACED_BOUND
    assert rss < RSS_BOUND


def test_dropped_patched_metaclass_is_collected():
    meta = type("MetaModel", (type,), {})
    vq.patch_meta_model({"MetaModel": meta})
    cls = meta("C", (), {"dynamic_init_fields": lambda attrs: None})
    refs = [weakref.ref(o) for o in (meta, meta.__new__, cls)]
    namespace = meta.__new__.__globals__
    assert namespace["MetaModel"] is meta
    del meta, cls, namespace
    gc.collect()
    assert [r() for r in refs] == [None, None, None]


def test_dropped_hooked_class_and_its_namespace_are_collected(orm):
    vq.patch_meta_model({"MetaModel": orm.MetaModel})
    ns = {"api": orm.api}

    def method(cls, attrs):
        ns["cls"] = cls
        vq.setup_demo_methods(ns)
    model = orm.MetaModel("C", (orm.BaseModel,), {"dynamic_init_method": method})
    refs = [weakref.ref(model), weakref.ref(model.__dict__["create"])]
    del model, method, ns
    gc.collect()
    assert [r() for r in refs] == [None, None]
