"""Sub-interpreters: a first import there ends with ImportError instead of hanging;
the module works there once the main interpreter has imported it."""
import subprocess
import sys
import textwrap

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

SCRIPT = """
import _xxsubinterpreters as subinterpreters
USE = {use!r}

def in_sub():
    sid = subinterpreters.create()
    try:
        subinterpreters.run_string(sid, USE)
        return "ok"
    except subinterpreters.RunFailedError as e:
        return str(e)
    finally:
        subinterpreters.destroy(sid)

{order}
"""

SUB_FIRST = """
first = in_sub()
assert "ImportError" in first and "cannot be initialised in a sub-interpreter" in first, first
assert "import it in the main interpreter first" in first, first
assert in_sub() == first  # a failed first run leaves nothing half set up
exec(USE)
assert in_sub() == "ok"
print("ok")
"""

MAIN_FIRST = """
exec(USE)
assert [in_sub() for _ in range(3)] == ["ok"] * 3
exec(USE)
print("ok")
"""


@pytest.mark.parametrize("order", [SUB_FIRST, MAIN_FIRST], ids=["sub-interpreter-first", "main-first"])
def test_import_in_sub_interpreters_ends_and_main_works(module_path, order):
    use = USE.format(path=str(module_path.parent))
    script = SCRIPT.format(use=use, order=textwrap.dedent(order))
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (0, "ok\n", "")
