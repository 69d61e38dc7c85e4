"""Sub-interpreters: a first import there ends with ImportError instead of hanging;
the module works there once the main interpreter has imported it.

The module has single-phase initialisation (one copy of its state per process),
and CPython treats such a module differently by version and by the kind of
sub-interpreter:
- a legacy sub-interpreter (shared GIL; the only kind before 3.12): up to 3.12
  the entry point runs in the sub-interpreter, where the module refuses to set
  up; 3.13 runs it in the main interpreter itself, so the first import works;
- an isolated one (own GIL, 3.12 on): CPython refuses the module there. In 3.12
  it does so after running the entry point, which refuses first while the main
  interpreter has not imported the module.
"""
import subprocess
import sys

import pytest

# A tiny fields stand-in, so that each interpreter can call a function for real.
USE = """
import sys
sys.path.insert(0, {path!r})
import vq_base_data_cbase as vq
class fields:
    Char = staticmethod(lambda **kw: kw)
attrs = {{}}
vq.setup_demo_fields({{"fields": fields, "attrs": attrs}})
assert attrs["name"] == {{"string": "名称", "required": True}}, attrs
"""

# Runs the steps of `order` ("sub": the use in a new sub-interpreter, "main": in
# the main one) and prints what each sub-interpreter run ended in.
SCRIPT = """
import sys
USE, KIND, ORDER = {use!r}, {kind!r}, {order!r}
if sys.version_info >= (3, 13):
    import _interpreters as subinterpreters  # renamed in 3.13
    create = lambda: subinterpreters.create(KIND)
elif sys.version_info >= (3, 12):
    import _xxsubinterpreters as subinterpreters
    create = lambda: subinterpreters.create(isolated=KIND == "isolated")
else:
    import _xxsubinterpreters as subinterpreters
    create = subinterpreters.create

def failure():
    sid = create()
    try:
        return subinterpreters.run_string(sid, USE)  # 3.13 returns the failure
    except subinterpreters.RunFailedError as e:  # before 3.13 it raises it
        return str(e)
    finally:
        subinterpreters.destroy(sid)

def verdict(f):
    text = f if f is None or isinstance(f, str) else f.formatted
    if text is None:
        return "ok"
    if "ImportError" in text and "cannot be initialised in a sub-interpreter: " \\
            "import it in the main interpreter first" in text:
        return "module refuses"
    if "ImportError" in text and "module vq_base_data_cbase does not support loading in subinterpreters" in text:
        return "CPython refuses"
    return text

seen = []
for step in ORDER:
    if step == "main":
        exec(USE)
        seen.append("main")
    else:
        seen.append(verdict(failure()))
print(seen)
"""

OK, MOD, CPY = "ok", "module refuses", "CPython refuses"
SUB_FIRST = ["sub", "sub", "main", "sub", "sub"]
MAIN_FIRST = ["main", "sub", "sub", "sub", "main"]

# (id, kind, order, expected, Pythons it holds for)
CASES = [
    ("legacy-sub-first", "legacy", SUB_FIRST, [MOD, MOD, "main", OK, OK], lambda v: v < (3, 13)),
    ("legacy-sub-first", "legacy", SUB_FIRST, [OK, OK, "main", OK, OK], lambda v: v >= (3, 13)),
    ("legacy-main-first", "legacy", MAIN_FIRST, ["main", OK, OK, OK, "main"], lambda v: True),
    ("isolated-sub-first", "isolated", SUB_FIRST, [MOD, MOD, "main", CPY, CPY], lambda v: v[:2] == (3, 12)),
    ("isolated-sub-first", "isolated", SUB_FIRST, [CPY, CPY, "main", CPY, CPY], lambda v: v >= (3, 13)),
    ("isolated-main-first", "isolated", MAIN_FIRST, ["main", CPY, CPY, CPY, "main"], lambda v: v >= (3, 12)),
]


@pytest.mark.parametrize("kind,order,expected", [
    pytest.param(kind, order, expected, id=name) for name, kind, order, expected, holds in CASES
    if holds(sys.version_info)])
def test_import_in_sub_interpreters_ends_and_main_works(module_path, kind, order, expected):
    use = USE.format(path=str(module_path.parent))
    script = SCRIPT.format(use=use, kind=kind, order=order)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, f"{expected}\n", "")
