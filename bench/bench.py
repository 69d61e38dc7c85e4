"""The compiled module side by side with the same work in plain Python.

Run with `make bench`. Each row times the module against two plain-Python
sides, in this one process, alternated (module, floor, plain, module, ...):

- the floor: what the module does in Python, exec(compile(dedent(block)))
  of the very block text (read out of src/main.cpp), so the ratio is the
  module's own glue;
- plain Python: what a user would otherwise write, the same statements as a
  Python function, the same model class written with its fields and create in
  its body, the same create written by hand, a metaclass left unpatched.

Each figure is the median over the rounds of a sample's mean time per call,
in the thread's CPU time (BENCH_CLOCK=wall for wall-clock time); each ratio is
the median over the rounds of module over that side. The machine's load is printed beside them.
`--json FILE` also writes the figures for bench/table.py.
"""
import gc
import json
import os
import pathlib
import re
import statistics
import subprocess
import sys
import tempfile
import textwrap
import time

import stub_orm
import vq_base_data_cbase as vq

ROOT = pathlib.Path(__file__).resolve().parent.parent
ROUNDS = int(os.environ.get("BENCH_ROUNDS", 41))
SAMPLE_NS = int(float(os.environ.get("BENCH_SAMPLE_MS", 10)) * 1e6)  # each sample's length, about
# The thread's CPU time by default: on a shared machine the time this process
# waits for a CPU is most of the noise, and it is neither side's cost.
CLOCK = os.environ.get("BENCH_CLOCK", "cpu")
NOW = {"cpu": time.thread_time_ns, "wall": time.perf_counter_ns}[CLOCK]
CODING = "# -*- coding: utf-8 -*-\n"


def blocks():
    source = (ROOT / "src" / "main.cpp").read_text(encoding="utf-8")
    return dict(re.findall(r'const char (\w+_block)\[\] = R"\((.*?)\)";', source, re.S))


BLOCKS = blocks()


def exec_runner(block):
    """The floor: the module's steps, in Python."""
    def run(ns):
        exec(compile(CODING + textwrap.dedent(block), "<string>", "exec"), ns, ns)
    return run


# The floor of each function, with its namespace made as the module makes it.
def patch_floor(obj, _run=exec_runner(BLOCKS["patch_block"])):
    _run({"MetaModel": obj["MetaModel"]})


def fields_floor(obj, _run=exec_runner(BLOCKS["fields_block"])):
    _run(obj if isinstance(obj, dict) else dict(obj))


def methods_floor(obj, _run=exec_runner(BLOCKS["create_block"])):
    _run(obj if isinstance(obj, dict) else dict(obj))


# The same statements as plain Python functions, taking the same argument.
def patch_plain(ns):
    MetaModel = ns["MetaModel"]
    _old_new = MetaModel.__new__

    def _new(cls, name, bases, attrs):
        if attrs.get('dynamic_init_fields', None) is not None:
            attrs['dynamic_init_fields'](attrs)
        new_class = _old_new(cls, name, bases, attrs)
        if attrs.get('dynamic_init_method', None) is not None:
            attrs['dynamic_init_method'](new_class, attrs)
        return new_class

    MetaModel.__new__ = _new


def fields_plain(ns):
    fields, attrs = ns["fields"], ns["attrs"]
    number = fields.Char(string='编码', readonly=True, copy=False)
    attrs['number'] = number
    name = fields.Char(string='名称', required=True)
    attrs['name'] = name


def methods_plain(ns):
    api, cls = ns["api"], ns["cls"]

    @api.model
    def create(self, vals):
        if not vals.get('number'):
            vals['number'] = self.env['ir.sequence'].next_by_code('yv.bill.type') or '/'
        return super(cls, self).create(vals)

    setattr(cls, 'create', create)


SIDES = ("module", "floor", "plain")
HOOKS = {  # name: (module, floor, plain)
    "patch_meta_model": (vq.patch_meta_model, patch_floor, patch_plain),
    "setup_demo_fields": (vq.setup_demo_fields, fields_floor, fields_plain),
    "setup_demo_methods": (vq.setup_demo_methods, methods_floor, methods_plain),
}


class Parent:
    def create(self, vals):
        return vals


class Model(Parent):
    pass


def arguments():
    """A fresh argument for each call of each function, as the tests give them."""
    orm = stub_orm.new_orm()
    return {
        "patch_meta_model": lambda: {"MetaModel": type("M", (type,), {})},
        "setup_demo_fields": lambda: {"fields": orm.fields, "attrs": {}},
        "setup_demo_methods": lambda: {"api": orm.api, "cls": Model},
    }


def model_class_makers():
    """Class creation of the bill-type model: with both hooks on a metaclass that
    the module patched; with hooks that run the floor on one that the floor
    patched; written in plain Python on one left as it is. Each its own ORM."""
    makers, orms = {}, {}
    for side, (patch, fields_hook, methods_hook) in {
            "module": (vq.patch_meta_model, vq.setup_demo_fields, vq.setup_demo_methods),
            "floor": (patch_floor, fields_floor, methods_floor)}.items():
        orm = orms[side] = stub_orm.new_orm()
        patch({"MetaModel": orm.MetaModel})

        def make(orm=orm, fields_hook=fields_hook, methods_hook=methods_hook):
            class BillType(orm.BaseModel):
                _name = "yv.bill.type"

                def dynamic_init_fields(attrs):
                    fields_hook({"fields": orm.fields, "attrs": attrs})

                def dynamic_init_method(cls, attrs):
                    methods_hook({"api": orm.api, "cls": cls})
            return BillType
        makers[side] = make

    orm = orms["plain"] = stub_orm.new_orm()
    fields, api = orm.fields, orm.api

    def make_plain():
        class BillType(orm.BaseModel):
            _name = "yv.bill.type"
            number = fields.Char(string='编码', readonly=True, copy=False)
            name = fields.Char(string='名称', required=True)

            @api.model
            def create(self, vals):
                if not vals.get('number'):
                    vals['number'] = self.env['ir.sequence'].next_by_code('yv.bill.type') or '/'
                return super().create(vals)
        return BillType
    makers["plain"] = make_plain

    for side, make in makers.items():  # the three classes do the same
        cls = make()
        record = cls(orms[side].Environment({"yv.bill.type": "BT"}))
        assert list(cls._fields) == ["number", "name"], side
        assert record.create({"name": "x"})._values == {"name": "x", "number": "BT0001"}, side
    return makers


def metaclass_pair(entries):
    """Class creation through a metaclass patched by the module, by the floor, and left as it is."""
    def meta():
        return type("Meta", (type,), {"__new__": lambda mcs, n, b, a: type.__new__(mcs, n, b, a)})
    patched, floored, plain = meta(), meta(), meta()
    vq.patch_meta_model({"MetaModel": patched})
    patch_floor({"MetaModel": floored})
    return {side: (lambda m=m: m("C", (), dict(entries))) for side, m in
            zip(SIDES, (patched, floored, plain))}


def create_calls():
    """The create that the module installs, that the floor installs, and one written by hand."""
    class Hand(Parent):
        def create(self, vals):
            if not vals.get("number"):
                vals["number"] = self.env["ir.sequence"].next_by_code("yv.bill.type") or "/"
            return super(Hand, self).create(vals)

    class Installed(Parent):
        pass

    class Floored(Parent):
        pass
    api = type("Api", (), {"model": staticmethod(lambda f: f)})
    vq.setup_demo_methods({"api": api, "cls": Installed})
    methods_floor({"api": api, "cls": Floored})
    env = stub_orm.Environment({"yv.bill.type": "BT"})
    records = Installed(), Floored(), Hand()
    for r in records:
        r.env = env
    return {side: r.create for side, r in zip(SIDES, records)}


def cases():
    """(name, {side: callable}, what the plain side is)."""
    args = arguments()
    for name, fns in HOOKS.items():
        make = args[name]
        yield name, {side: (lambda fn=fn, make=make: fn(make())) for side, fn in zip(SIDES, fns)}, \
            "the same statements as a Python function"
    yield "class with both hooks", model_class_makers(), "the class with its fields and create in its body"
    yield "class, no entries", metaclass_pair({}), "unpatched metaclass"
    yield "class, both entries", metaclass_pair(
        {"dynamic_init_fields": lambda attrs: None, "dynamic_init_method": lambda cls, attrs: None}), \
        "unpatched metaclass"
    creates = create_calls()
    yield "create", {side: (lambda c=c: c({})) for side, c in creates.items()}, "hand-written create"


def per_call(fn, loops):
    gc.collect()
    gc.disable()
    t0 = NOW()
    for _ in range(loops):
        fn()
    t = NOW() - t0
    gc.enable()
    return t / loops


def side_by_side(fns):
    """Median time per call of each side, over ROUNDS rounds that alternate the
    sides, and the median of each round's ratio of the module to each other side
    (a round's samples are close in time, so they share the machine's state)."""
    loops = {side: max(1, round(SAMPLE_NS / per_call(fn, 20))) for side, fn in fns.items()}
    for side, fn in fns.items():  # warm-up
        per_call(fn, loops[side])
    samples = {side: [] for side in fns}
    for _ in range(ROUNDS):
        for side, fn in fns.items():
            samples[side].append(per_call(fn, loops[side]))
    out = {side: statistics.median(v) for side, v in samples.items()}
    for side in fns:
        if side != "module":
            out[f"{side} ratio"] = statistics.median(m / o for m, o in zip(samples["module"], samples[side]))
    return out


def import_times():
    """Import of the module in a fresh interpreter against a .py module of the same names."""
    with tempfile.TemporaryDirectory() as tmp:
        (pathlib.Path(tmp) / "plain_twin.py").write_text(
            '"""doc"""\n__version__ = "1.0.7"\n'
            "def patch_meta_model(obj):\n    pass\n"
            "def setup_demo_fields(obj):\n    pass\n"
            "def setup_demo_methods(obj):\n    pass\n")
        so_dir = str(pathlib.Path(vq.__file__).parent)

        def once(name, path):
            out = subprocess.run([sys.executable, "-X", "importtime", "-c", f"import {name}"],
                                 capture_output=True, text=True, env={"PYTHONPATH": path},
                                 check=True).stderr
            line = [ln for ln in out.splitlines() if ln.rstrip().endswith(f"| {name}")][-1]
            return int(line.split("|")[1]) * 1000  # cumulative, in nanoseconds

        mod, plain = [], []
        for _ in range(ROUNDS):
            mod.append(once("vq_base_data_cbase", so_dir))
            plain.append(once("plain_twin", tmp))
        return {"module": statistics.median(mod), "plain": statistics.median(plain)}


def load_line():
    one, five, fifteen = os.getloadavg()
    return f"load average {one:.2f} {five:.2f} {fifteen:.2f} on {os.cpu_count()} CPUs"


def fmt(ns):
    return f"{ns / 1000:10.2f}us" if ns < 1e6 else f"{ns / 1e6:10.2f}ms"


def main():
    json_out = sys.argv[sys.argv.index("--json") + 1] if "--json" in sys.argv else None
    version = sys.version.split()[0]
    start_load = os.getloadavg()
    print(f"Python {version} ({os.uname().machine}), {ROUNDS} alternated rounds of about "
          f"{SAMPLE_NS / 1e6:.0f} ms a side, {CLOCK} time, medians (a ratio: of each round's ratio);"
          f" {load_line()}\n")
    print(f"{'what':<24}{'module':>12}{'floor':>12}{'ratio':>8}{'plain':>12}{'ratio':>8}  plain side")
    wall0, cpu0 = time.perf_counter(), time.process_time()
    rows = {}
    for name, fns, plain_side in cases():
        t = side_by_side(fns)
        rows[name] = t
        print(f"{name:<24}{fmt(t['module'])}{fmt(t['floor'])}{t['floor ratio']:8.3f}"
              f"{fmt(t['plain'])}{t['plain ratio']:8.3f}  {plain_side}")
    cpu_share = (time.process_time() - cpu0) / (time.perf_counter() - wall0)
    imp = import_times()
    imp["plain ratio"] = imp["module"] / imp["plain"]
    rows["import (fresh process)"] = imp
    print(f"{'import (fresh process)':<24}{fmt(imp['module'])}{'':>20}{fmt(imp['plain'])}"
          f"{imp['module'] / imp['plain']:8.3f}  .py module with the same names (-X importtime, cumulative)")
    calls = [n for n in rows if n != "import (fresh process)"]
    worst_floor = max(calls, key=lambda n: rows[n]["floor ratio"])
    worst_plain = max(calls, key=lambda n: rows[n]["plain ratio"])
    print(f"\nworst ratio of a call on Python {version}: {rows[worst_floor]['floor ratio']:.3f}"
          f" to the floor ({worst_floor}), {rows[worst_plain]['plain ratio']:.3f} to plain Python ({worst_plain})")
    print(f"{load_line()} at the end; the timed rows had {cpu_share:.0%} of a CPU")
    so = pathlib.Path(vq.__file__)
    print(f"binary {so}: {so.stat().st_size / 1024:.1f} KiB")
    if json_out:
        pathlib.Path(json_out).write_text(json.dumps({
            "python": version, "machine": os.uname().machine, "executable": sys.executable,
            "rounds": ROUNDS, "clock": CLOCK, "load": [start_load[0], os.getloadavg()[0]], "cpu_share": cpu_share,
            "rows": rows}, indent=1))


if __name__ == "__main__":
    main()
