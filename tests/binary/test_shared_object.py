"""The built binary: one exported symbol, only glibc's own libraries, glibc 2.17's
symbol versions (manylinux2014), the right ELF class."""
import re
import shutil
import struct
import subprocess

import pytest

# The C++ run-time is linked in; what is left is glibc: libc, libm, libpthread,
# libdl (where glibc before 2.34 keeps dladdr and dlsym) and the dynamic loader
# (thread-local storage), which every process has loaded already.
ALLOWED_LIBS = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2",
                "ld-linux-x86-64.so.2", "ld-linux.so.2"}
NEWEST_GLIBC = (2, 17)


def tool_output(*cmd):
    if shutil.which(cmd[0]) is None:
        pytest.skip(f"{cmd[0]} not installed")
    return subprocess.run(cmd, check=True, capture_output=True, text=True).stdout


def test_exports_only_the_entry_point(module_path):
    lines = tool_output("nm", "-D", "--defined-only", str(module_path)).splitlines()
    assert [line.split()[-1] for line in lines] == ["PyInit_vq_base_data_cbase"]
    assert lines[0].split()[1] == "T"


def test_needs_only_system_runtime_libraries(module_path):
    needed = {line.split("[")[1].rstrip("]") for line in
              tool_output("readelf", "-d", str(module_path)).splitlines() if "(NEEDED)" in line}
    assert "libc.so.6" in needed
    assert needed <= ALLOWED_LIBS, needed - ALLOWED_LIBS


def test_symbol_versions_fit_manylinux2014(module_path):
    versions = set(re.findall(r"\(([A-Z]+)_([0-9.]+)\)", tool_output("objdump", "-T", str(module_path))))
    glibc = {tuple(int(x) for x in v.split(".")) for kind, v in versions if kind == "GLIBC"}
    assert glibc and max(glibc) <= NEWEST_GLIBC, sorted(glibc)
    # No C++ run-time symbol versions at all: libstdc++ is not linked.
    assert {kind for kind, _ in versions} == {"GLIBC"}, versions


def test_elf_class_matches_the_interpreter(module_path):
    header = module_path.read_bytes()[:20]
    assert header[:4] == b"\x7fELF"
    bits = {1: 32, 2: 64}[header[4]]
    assert bits == struct.calcsize("P") * 8
    machine = struct.unpack("<H", header[18:20])[0]
    assert machine == {32: 3, 64: 62}[bits]  # EM_386, EM_X86_64
