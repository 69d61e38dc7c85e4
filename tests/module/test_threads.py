"""Many threads calling every function and creating hooked classes at once."""
import threading

import vq_base_data_cbase as vq

THREADS, ROUNDS = 16, 400


def test_concurrent_calls_and_class_creation(orm):
    vq.patch_meta_model({"MetaModel": orm.MetaModel})
    errors, done = [], []
    start = threading.Barrier(THREADS)

    def hook_fields(attrs):
        vq.setup_demo_fields({"fields": orm.fields, "attrs": attrs})

    def hook_method(cls, attrs):
        vq.setup_demo_methods({"api": orm.api, "cls": cls})

    def work(t):
        try:
            start.wait()
            env = orm.Environment({"yv.bill.type": f"T{t}-"})
            for i in range(ROUNDS):
                attrs = {}
                vq.setup_demo_fields({"fields": orm.fields, "attrs": attrs})
                assert [f.string for f in attrs.values()] == ["编码", "名称"]

                model = orm.MetaModel(f"M{t}_{i}", (orm.BaseModel,), {
                    "_name": f"m.{t}.{i}", "dynamic_init_fields": hook_fields,
                    "dynamic_init_method": hook_method})
                assert list(model._fields) == ["number", "name"]
                record = env[f"m.{t}.{i}"].create({"name": "x"})
                assert record.number == f"T{t}-{i + 1:04d}"

                own = type("Own", (type,), {})
                vq.patch_meta_model({"MetaModel": own})
                seen = []
                own("C", (), {"dynamic_init_method": lambda c, a: seen.append(c)})
                assert len(seen) == 1
            done.append(t)
        except BaseException as e:  # reported below, with its thread
            errors.append((t, repr(e)))

    threads = [threading.Thread(target=work, args=(t,)) for t in range(THREADS)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert errors == []
    assert sorted(done) == list(range(THREADS))
