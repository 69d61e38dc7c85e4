"""Each call dedents, compiles and runs its block afresh, with what the interpreter
holds at that moment: the textwrap module and builtins found in sys.modules, and
the audit hooks installed."""
import pathlib
import subprocess
import sys
import textwrap
import types

import pytest

import vq_base_data_cbase as vq

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent

AUDIT = """
import sys
sys.path[:0] = {paths!r}
import vq_base_data_cbase as vq, stub_orm
orm = stub_orm.new_orm()
class Model:
    pass
calls = [
    lambda: vq.patch_meta_model({{"MetaModel": type("M", (type,), {{}})}}),
    lambda: vq.setup_demo_fields({{"fields": orm.fields, "attrs": {{}}}}),
    lambda: vq.setup_demo_methods({{"api": orm.api, "cls": Model}}),
]
calls[0](); calls[1](); calls[2]()  # first calls import textwrap, which compiles and runs more
seen = []
sys.addaudithook(lambda event, args: seen.append((event, args)) if event in ("compile", "exec") else None)
for call in calls:
    for _ in range(3):
        call()
print([e for e, _ in seen] == ["compile", "exec"] * 9)
codes = [args[0] for e, args in seen if e == "exec"]
print(len(set(map(id, codes))), sorted({{c.co_filename for c in codes}}))
sources = [args[0] for e, args in seen if e == "compile"]
print(all(s.startswith(b"# -*- coding: utf-8 -*-\\n\\n") for s in sources), len(set(sources)))
indents = {{min(len(l) - len(l.lstrip()) for l in s.splitlines()[1:] if l.strip()) for s in sources}}
print(sorted({{c.co_firstlineno for c in codes}}), sorted(indents))
"""


def test_each_call_compiles_and_runs_under_the_audit_hooks(module_path):
    # In a child process: an audit hook stays for the rest of its process.
    script = AUDIT.format(paths=[str(module_path.parent), str(ROOT / "demo")])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    lines = out.stdout.splitlines()
    # compile then exec at every call, each exec with a code object of its own.
    assert lines[0] == "True"
    assert lines[1] == "9 ['<string>']"
    # The source is the dedented block behind a coding line: three blocks, one text each.
    assert lines[2] == "True 3"
    # Line 1 is the coding line, and every block starts at the left margin.
    assert lines[3] == "[1] [0]"


@pytest.fixture
def ns_of(orm):
    """For a function name, a call of it and the namespace its block ran in."""
    class Model:
        pass

    def run(name):
        if name == "patch_meta_model":
            meta = type("MetaModel", (type,), {})
            vq.patch_meta_model({"MetaModel": meta})
            return meta.__new__.__globals__
        ns = {"fields": orm.fields, "attrs": {}} if name == "setup_demo_fields" else {"api": orm.api, "cls": Model}
        getattr(vq, name)(ns)
        return ns
    return run


NAMES = ["patch_meta_model", "setup_demo_fields", "setup_demo_methods"]


@pytest.mark.parametrize("name", NAMES)
def test_dedent_is_called_at_each_call(monkeypatch, ns_of, name):
    # What dedent returns is what runs, call after call: neither its text nor
    # the code made from it is kept.
    real, given = textwrap.dedent, []

    def dedent(text):
        given.append(text)
        return real(text) + f"\nrun_{len(given)} = True\n"
    monkeypatch.setattr(textwrap, "dedent", dedent)
    first, second = ns_of(name), ns_of(name)
    assert len(given) == 2 and given[0] == given[1] and given[0].startswith("\n")
    assert "run_1" in first and "run_1" not in second and "run_2" in second


class Source:
    def __str__(self):
        return "made_by_str = 1\n"


def raising(text):
    raise LookupError("from dedent")


@pytest.mark.parametrize("dedent,exc,message,bound", [
    (lambda text: "fresh = 1\n", None, None, "fresh"),
    (lambda text: Source(), None, None, "made_by_str"),
    (lambda text: text, IndentationError, "unexpected indent", None),
    (raising, LookupError, "from dedent", None),
    (lambda text: "\udc80", UnicodeEncodeError, "surrogates not allowed", None),
], ids=["other-text", "not-a-str", "undedented", "raises", "unencodable"])
def test_textwrap_is_the_one_in_sys_modules(monkeypatch, dedent, exc, message, bound):
    # A textwrap found at the call (a local textwrap.py, a replaced module) is
    # the one used; its dedent's result goes through str() and on to the compiler.
    monkeypatch.setitem(sys.modules, "textwrap", types.SimpleNamespace(dedent=dedent))
    ns = {"fields": None, "attrs": {}}
    if exc is None:
        vq.setup_demo_fields(ns)
        assert ns[bound] == 1 and ns["attrs"] == {}
    else:
        with pytest.raises(exc, match=message):
            vq.setup_demo_fields(ns)
        assert "__builtins__" not in ns  # nothing ran


def test_textwrap_missing_from_sys_modules_is_imported_again(monkeypatch, ns_of):
    monkeypatch.delitem(sys.modules, "textwrap")
    assert "number" in ns_of("setup_demo_fields")
    assert sys.modules["textwrap"] is not textwrap


@pytest.mark.parametrize("name", NAMES)
def test_builtins_are_those_in_sys_modules_at_the_call(monkeypatch, ns_of, name):
    own = types.ModuleType("builtins")
    own.__dict__.update(vars(__builtins__) if isinstance(__builtins__, types.ModuleType) else __builtins__)
    monkeypatch.setitem(sys.modules, "builtins", own)
    assert ns_of(name)["__builtins__"] is own.__dict__


def test_builtins_go_in_through_the_mappings_own_setitem():
    class Namespace(dict):
        def __setitem__(self, key, value):
            keys.append(key)
            super().__setitem__(key, value)
    keys = []

    class Fields:
        Char = staticmethod(lambda **kw: kw)
    vq.setup_demo_fields(Namespace(fields=Fields, attrs={}))
    assert keys == ["__builtins__", "number", "name"]


def test_given_builtins_are_kept():
    own = {"__build_class__": None}
    ns = {"fields": None, "attrs": {}, "__builtins__": own}
    with pytest.raises(AttributeError, match="'NoneType' object has no attribute 'Char'"):
        vq.setup_demo_fields(ns)
    assert ns["__builtins__"] is own


LATE = """
import os, sys
sys.path[:0] = {paths!r}
import builtins, vq_base_data_cbase as vq

class Late:
    # Defaults, not globals: this module's globals are gone by then.
    def __del__(self, write=os.write, vq=vq):
        try:
            vq.setup_demo_fields({{"fields": None, "attrs": {{}}}})
            write(1, b"ran\\n")
        except BaseException as e:
            write(1, f"{{type(e).__name__}}: {{e}}\\n".encode())

builtins.late = Late()  # builtins go last, after sys.modules has been emptied
"""


def test_a_call_late_in_shutdown_fails_to_import_textwrap(module_path):
    script = LATE.format(paths=[str(module_path.parent)])
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stderr) == (0, "")
    assert out.stdout.startswith("ImportError: ") and "shutting down" in out.stdout, out.stdout
