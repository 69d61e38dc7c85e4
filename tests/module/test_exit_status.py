"""A KeyboardInterrupt from inside a block, caught by the caller, leaves the
program's exit status its own; an uncaught one still ends the process as Ctrl-C does."""
import signal
import subprocess
import sys

import pytest

SCRIPT = """
import signal, sys
sys.path.insert(0, sys.argv[1])
import vq_base_data_cbase as vq

# A child started from a background job inherits SIGINT ignored.
signal.signal(signal.SIGINT, signal.default_int_handler)

def interrupt(*args, **kwargs):
    signal.raise_signal(signal.SIGINT)  # as Ctrl-C would, while the block runs

class Interrupting:
    Char = model = staticmethod(interrupt)
    def __getattribute__(self, name):
        interrupt()

CALLS = {
    "patch_meta_model": lambda: vq.patch_meta_model({"MetaModel": Interrupting()}),
    "setup_demo_fields": lambda: vq.setup_demo_fields({"fields": Interrupting, "attrs": {}}),
    "setup_demo_methods": lambda: vq.setup_demo_methods({"api": Interrupting, "cls": object}),
}
call = CALLS[sys.argv[2]]
if sys.argv[3] == "caught":
    try:
        call()
    except KeyboardInterrupt:
        print("caught")
    if sys.argv[4] != "0":
        sys.exit(int(sys.argv[4]))
    # otherwise the program just ends
else:
    call()
"""

FUNCTIONS = ["patch_meta_model", "setup_demo_fields", "setup_demo_methods"]


@pytest.mark.parametrize("status", [0, 3])
@pytest.mark.parametrize("name", FUNCTIONS)
def test_caught_interrupt_keeps_the_programs_exit_status(module_path, name, status):
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(module_path.parent), name, "caught", str(status)],
                         capture_output=True, text=True, timeout=60)
    assert (out.returncode, out.stdout, out.stderr) == (status, "caught\n", "")


@pytest.mark.parametrize("name", FUNCTIONS)
def test_uncaught_interrupt_still_ends_as_sigint(module_path, name):
    out = subprocess.run([sys.executable, "-c", SCRIPT, str(module_path.parent), name, "uncaught"],
                         capture_output=True, text=True, timeout=60)
    assert out.returncode == -signal.SIGINT
    assert out.stderr.rstrip().endswith("KeyboardInterrupt")
    assert 'File "<string>"' in out.stderr  # the block's own frame, under its usual file name
