"""The same binary imported under a second path: each module keeps its own file,
and the process exits normally."""
import os
import subprocess
import sys
import tempfile

import pytest

SCRIPT = """
import sys
first, second = sys.argv[1:3]

def fresh_import(folder):
    sys.modules.pop("vq_base_data_cbase", None)
    sys.path.insert(0, folder)
    try:
        import vq_base_data_cbase
        return vq_base_data_cbase
    finally:
        sys.path.remove(folder)

a = fresh_import(first)
b = fresh_import(second)
a_again = fresh_import(first)
b_again = fresh_import(second)
print(a.__file__, b.__file__, a_again.__file__, b_again.__file__, sep="\\n")
class fields:
    Char = staticmethod(lambda **kw: kw)
for m in (a, b, a_again, b_again):
    attrs = {}
    m.setup_demo_fields({"fields": fields, "attrs": attrs})
    assert list(attrs) == ["number", "name"] and m.__version__ == "1.0.7"
"""


def _file_link(src, folder):
    os.symlink(src, os.path.join(folder, os.path.basename(src)))
    return folder


def _hard_link(src, folder):
    os.link(src, os.path.join(folder, os.path.basename(src)))
    return folder


def _folder_link(src, folder):
    os.symlink(os.path.dirname(src), os.path.join(folder, "linked"))
    return os.path.join(folder, "linked")


@pytest.mark.parametrize("make_second", [_file_link, _hard_link, _folder_link],
                         ids=["symlinked-file", "hardlinked-file", "symlinked-folder"])
def test_second_path_keeps_each_file_and_exits_normally(module_path, make_second):
    # Beside the build folder, so that a hard link stays on one file system.
    with tempfile.TemporaryDirectory(dir=module_path.parent.parent) as tmp:
        second = make_second(str(module_path), tmp)
        out = subprocess.run([sys.executable, "-c", SCRIPT, str(module_path.parent), second],
                             capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stderr) == (0, "")
        first_file = str(module_path)
        second_file = os.path.join(second, module_path.name)
        assert out.stdout.splitlines() == [first_file, second_file, first_file, second_file]
