"""The compiled module side by side with the same work in plain Python.

Run with `make bench`. Every pair is measured in this one process, interleaved
(A B A B ...), and each ratio is the median of module over plain. The blocks
the plain side runs are read out of src/main.cpp, so both run the same text.
"""
import gc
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
ROUNDS = 11
CODING = "# -*- coding: utf-8 -*-\n"


def blocks():
    source = (ROOT / "src" / "main.cpp").read_text(encoding="utf-8")
    return dict(re.findall(r'const char (\w+_block)\[\] = R"\((.*?)\)";', source, re.S))


def plain_runner(block):
    def run(ns):
        exec(compile(CODING + textwrap.dedent(block), "<string>", "exec"), ns, ns)
    return run


def per_call(fn, loops):
    gc.disable()
    t0 = time.perf_counter_ns()
    for _ in range(loops):
        fn()
    t = time.perf_counter_ns() - t0
    gc.enable()
    return t / loops


def side_by_side(module_fn, plain_fn, loops):
    mod, plain = [], []
    for _ in range(ROUNDS):
        mod.append(per_call(module_fn, loops))
        plain.append(per_call(plain_fn, loops))
    return statistics.median(mod), statistics.median(plain)


def cases():
    b = blocks()
    orm = stub_orm.new_orm()
    run_patch, run_fields, run_create = (plain_runner(b[k]) for k in ("patch_block", "fields_block", "create_block"))

    class Parent:
        def create(self, vals):
            return vals

    class Model(Parent):
        pass

    def patch_plain():
        run_patch({"MetaModel": type("M", (type,), {})})

    yield ("patch_meta_model", lambda: vq.patch_meta_model({"MetaModel": type("M", (type,), {})}),
           patch_plain, "exec of the same block", 400)
    yield ("setup_demo_fields", lambda: vq.setup_demo_fields({"fields": orm.fields, "attrs": {}}),
           lambda: run_fields({"fields": orm.fields, "attrs": {}}), "exec of the same block", 400)
    yield ("setup_demo_methods", lambda: vq.setup_demo_methods({"api": orm.api, "cls": Model}),
           lambda: run_create({"api": orm.api, "cls": Model}), "exec of the same block", 400)

    plain_meta = type("Meta", (type,), {"__new__": lambda mcs, n, b, a: type.__new__(mcs, n, b, a)})
    patched_meta = type("Meta", (type,), {"__new__": lambda mcs, n, b, a: type.__new__(mcs, n, b, a)})
    vq.patch_meta_model({"MetaModel": patched_meta})
    yield ("class, no entries", lambda: patched_meta("C", (), {}), lambda: plain_meta("C", (), {}),
           "unpatched metaclass", 4000)
    entries = {"dynamic_init_fields": lambda attrs: None, "dynamic_init_method": lambda cls, attrs: None}
    yield ("class, both entries", lambda: patched_meta("C", (), dict(entries)),
           lambda: plain_meta("C", (), dict(entries)), "unpatched metaclass", 4000)

    class Hand(Parent):
        def create(self, vals):
            if not vals.get("number"):
                vals["number"] = self.env["ir.sequence"].next_by_code("yv.bill.type") or "/"
            return super(Hand, self).create(vals)

    class Installed(Parent):
        pass
    vq.setup_demo_methods({"api": type("Api", (), {"model": staticmethod(lambda f: f)}), "cls": Installed})
    env = stub_orm.Environment({"yv.bill.type": "BT"})
    hand, installed = Hand(), Installed()
    hand.env = installed.env = env
    yield ("create", lambda: installed.create({}), lambda: hand.create({}), "hand-written create", 20000)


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
            return int(line.split("|")[1])  # cumulative, in microseconds

        mod, plain = [], []
        for _ in range(ROUNDS):
            mod.append(once("vq_base_data_cbase", so_dir))
            plain.append(once("plain_twin", tmp))
        return statistics.median(mod), statistics.median(plain)


def main():
    print(f"Python {sys.version.split()[0]}, {ROUNDS} interleaved rounds, medians\n")
    print(f"{'what':<22}{'module':>12}{'plain':>12}{'ratio':>8}  plain side")
    ratios = {}
    for name, mod_fn, plain_fn, plain_side, loops in cases():
        mod, plain = side_by_side(mod_fn, plain_fn, loops)
        ratios[name] = mod / plain
        print(f"{name:<22}{mod / 1000:>10.2f}us{plain / 1000:>10.2f}us{mod / plain:>8.3f}  {plain_side}")
    mod, plain = import_times()
    print(f"{'import (fresh process)':<22}{mod / 1000:>10.2f}ms{plain / 1000:>10.2f}ms{mod / plain:>8.3f}"
          "  .py module with the same names (-X importtime, cumulative)")
    worst = max(ratios, key=ratios.get)
    print(f"\nworst ratio of a call on Python {sys.version.split()[0]}: {ratios[worst]:.3f} ({worst});"
          f" the import: {mod / plain:.3f}")
    so = pathlib.Path(vq.__file__)
    print(f"binary {so}: {so.stat().st_size / 1024:.1f} KiB")


if __name__ == "__main__":
    main()
