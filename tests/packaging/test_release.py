"""The release's files: the list that `make release` sums (tools/release.py),
the sums that `sha256sum -c` checks, the comparison of two builds that names
what differs, and addon folders and wheels that do not depend on the clone."""
import io
import os
import shutil
import subprocess
import sys
import tarfile
import zipfile
from pathlib import Path

import pytest

from conftest import BUILD_DIR, ROOT

from tools import release

# The module keeps its version while the addon gets its own.
VERSIONS = ("1.0.7", "1.0.8")


def fill(dist, names, content=b"x"):
    for name in names:
        path = dist / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(content + name.encode())


@pytest.fixture
def dist(tmp_path):
    """A dist/ with every release file, each addon folder holding two files."""
    d = tmp_path / "dist"
    names = release.files(d, *VERSIONS)
    fill(d, [n for n in names if not n.endswith("/vq_base_data")])
    fill(d, [f"{n}/{f}" for n in names if n.endswith("/vq_base_data")
             for f in ("__manifest__.py", "static/description/index.html")])
    return d


@pytest.mark.parametrize("arch, present, absent", [
    (None, [
        # every Python with a build of its own, on both architectures
        "vq_base_data_cbase-1.0.7-cp310-cp310-manylinux2014_x86_64.manylinux_2_17_x86_64.whl",
        "vq_base_data_cbase-1.0.7-cp313-cp313-manylinux2014_x86_64.manylinux_2_17_x86_64.whl",
        "vq_base_data_cbase-1.0.7-cp311-cp311-manylinux2014_i686.manylinux_2_17_i686.whl",
        "vq_base_data_cbase-1.0.7-cp313-cp313-manylinux2014_i686.manylinux_2_17_i686.whl",
        "odoo_addon_vq_base_data-17.0.1.0.8-cp310.cp311-cp310.cp311-manylinux2014_x86_64.whl",
        "odoo_addon_vq_base_data-19.0.1.0.8-cp311.cp313-cp311.cp313-manylinux2014_i686.whl",
        "addon-18.0/vq_base_data/__manifest__.py",
        "addon-i386-19.0/vq_base_data/static/description/index.html",
        "vq_base_data_cbase-1.0.7.tar.gz",
    ], ["vq_base_data_cbase-1.0.7-cp39-cp39-manylinux2014_x86_64.manylinux_2_17_x86_64.whl"]),
    ("x86_64", ["vq_base_data_cbase-1.0.7.tar.gz", "addon-17.0/vq_base_data/__manifest__.py"],
     ["vq_base_data_cbase-1.0.7-cp311-cp311-manylinux2014_i686.manylinux_2_17_i686.whl",
      "addon-i386-17.0/vq_base_data/__manifest__.py"]),
])
def test_the_sums_list_each_release_file_once_and_sha256sum_checks_them(dist, arch, present, absent):
    release.sums(dist, *VERSIONS, arch)
    listed = [line.split("  ", 1)[1] for line in (dist / "SHA256SUMS").read_text().splitlines()]
    assert len(listed) == len(set(listed))
    assert set(present) <= set(listed) and not set(absent) & set(listed)
    # Debian 13's x86_64 3.13 ships pyenv's build: one cp313 x86_64 wheel, not two.
    assert sum("cp313-cp313-manylinux2014_x86_64" in n for n in listed) == 1
    ok = subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=dist, capture_output=True, text=True)
    assert ok.returncode == 0, ok.stdout + ok.stderr
    (dist / present[-1]).write_bytes(b"tampered")
    bad = subprocess.run(["sha256sum", "-c", "--quiet", "SHA256SUMS"], cwd=dist, capture_output=True, text=True)
    assert bad.returncode == 1 and f"{present[-1]}: FAILED" in bad.stdout


@pytest.mark.parametrize("gone", [
    "vq_base_data_cbase-1.0.7-cp312-cp312-manylinux2014_x86_64.manylinux_2_17_x86_64.whl",
    "odoo_addon_vq_base_data-18.0.1.0.8-cp311-cp311-manylinux2014_i686.whl",
    "addon-i386-17.0/vq_base_data",
])
def test_a_missing_release_file_is_named(dist, gone):
    path = dist / gone
    shutil.rmtree(path) if path.is_dir() else path.unlink()
    with pytest.raises(SystemExit, match=f"missing from .*\n  {gone}$"):
        release.sums(dist, *VERSIONS)
    assert not (dist / "SHA256SUMS").exists()


def test_an_architecture_without_a_build_is_refused(dist):
    with pytest.raises(SystemExit, match="no Python of tools/pythons.py is built for aarch64"):
        release.sums(dist, *VERSIONS, "aarch64")


def zip_bytes(members):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data, when, mode in members:
            info = zipfile.ZipInfo(name, date_time=when)
            info.external_attr = mode << 16
            z.writestr(info, data)
    return buf.getvalue()


def tar_bytes(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data, mtime, mode in members:
            info = tarfile.TarInfo(name)
            info.size, info.mtime, info.mode = len(data), mtime, mode
            t.addfile(info, io.BytesIO(data))
    return buf.getvalue()


T = (2026, 12, 19, 19, 24, 4)
WHEEL = [("a.so", b"binary", T, 0o100755), ("a.dist-info/RECORD", b"record", T, 0o100644)]
SDIST = [("p/CMakeLists.txt", b"cmake", 1797708244, 0o644), ("p/src/main.cpp", b"code", 1797708244, 0o644)]


@pytest.mark.parametrize("name, one, two, said", [
    ("m.whl", zip_bytes(WHEEL), zip_bytes([WHEEL[0][:1] + (b"other",) + WHEEL[0][2:], WHEEL[1]]),
     ["m.whl: differs", "a.so: bytes differ"]),
    ("m.whl", zip_bytes(WHEEL), zip_bytes([WHEEL[0], WHEEL[1][:2] + ((2026, 12, 21, 6, 9, 0), 0o100644)]),
     ["a.dist-info/RECORD: time, mode or owner differ"]),
    ("m.whl", zip_bytes(WHEEL), zip_bytes(WHEEL[::-1]), ["the members' order differs"]),
    ("m.whl", zip_bytes(WHEEL), zip_bytes(WHEEL[:1]), ["a.dist-info/RECORD: in the first only"]),
    ("s.tar.gz", tar_bytes(SDIST), tar_bytes([SDIST[0], SDIST[1][:3] + (0o664,)]),
     ["p/src/main.cpp: time, mode or owner differ"]),
    ("s.tar.gz", tar_bytes(SDIST), tar_bytes(SDIST[:1] + [("p/src/main.cpp", b"edit", *SDIST[1][2:])]),
     ["p/src/main.cpp: bytes differ"]),
    ("addon-17.0/vq_base_data/__manifest__.py", b"1", b"2", ["addon-17.0/vq_base_data/__manifest__.py: differs"]),
])
def test_two_builds_compared_name_the_file_and_member_that_differ(tmp_path, capsys, name, one, two, said):
    dists = []
    for label, data in (("one", one), ("two", two)):
        d = tmp_path / label
        fill(d, ["same.txt"])
        (d / name).parent.mkdir(parents=True, exist_ok=True)
        (d / name).write_bytes(data)
        (d / "SHA256SUMS").write_text(f"{release.digest(d / 'same.txt')}  same.txt\n{release.digest(d / name)}  {name}\n")
        dists.append(d)
    assert release.compare(*dists) == 1
    out = capsys.readouterr().out
    for line in said:
        assert line in out, out
    assert "same.txt" not in out
    assert "1 of 2 files differ" in out


def test_two_builds_alike_compare_equal_and_a_file_of_one_only_is_named(tmp_path, capsys):
    one, two = tmp_path / "one", tmp_path / "two"
    for d in (one, two):
        fill(d, ["a.whl", "b.tar.gz"])
    (one / "SHA256SUMS").write_text(f"{release.digest(one / 'a.whl')}  a.whl\n")
    (two / "SHA256SUMS").write_text(f"{release.digest(two / 'a.whl')}  a.whl\n")
    assert release.compare(one, two) == 0
    assert "the 1 files of" in capsys.readouterr().out
    (two / "SHA256SUMS").write_text(f"{release.digest(two / 'a.whl')}  a.whl\n{release.digest(two / 'b.tar.gz')}  b.tar.gz\n")
    assert release.compare(one, two) == 1
    assert f"b.tar.gz: only in {two}" in capsys.readouterr().out


def clone_of_addon(where, mode, mtime):
    """The addon's source as another clone has it: its files with another
    mode (another umask) and another time (another checkout)."""
    src = where / "addon" / "vq_base_data"
    shutil.copytree(ROOT / "addon" / "vq_base_data", src, ignore=shutil.ignore_patterns("__pycache__", "*.pyc"))
    for path in src.rglob("*"):
        if path.is_file():
            path.chmod(mode)
            os.utime(path, (mtime, mtime))
    return src


def test_addon_folders_and_wheels_from_two_clones_are_the_same(tmp_path, monkeypatch):
    odoo_addon = pytest.importorskip("tools.odoo_addon", reason="needs the build tools of pyproject.toml")
    monkeypatch.setenv("SOURCE_DATE_EPOCH", "1797708244")
    binary = tmp_path / "vq_base_data_cbase.cpython-311-x86_64-linux-gnu.so"
    binary.write_bytes(b"\x7fELF a binary")
    made = []
    for label, mode, mtime, umask in (("first", 0o644, 1_700_000_000, 0o022), ("second-clone", 0o664, 1_800_000_000, 0o002)):
        monkeypatch.setattr(odoo_addon, "SOURCE", clone_of_addon(tmp_path / label, mode, mtime))
        out = tmp_path / label / "dist"
        old = os.umask(umask)
        try:
            odoo_addon.layout("19.0", [binary], out / "addon-19.0")
            odoo_addon.wheel(out / "addon-19.0" / "vq_base_data", "manylinux2014_x86_64", out)
        finally:
            os.umask(old)
        made.append(out)
    one, two = made
    files = sorted(p.relative_to(one).as_posix() for p in one.rglob("*") if p.is_file())
    assert files == sorted(p.relative_to(two).as_posix() for p in two.rglob("*") if p.is_file())
    wheels = [f for f in files if f.endswith(".whl")]
    assert len(wheels) == 1
    for f in files:
        assert (one / f).read_bytes() == (two / f).read_bytes(), f
    # The folder's files carry the commit's time and fixed modes, as their copies in the wheel do.
    for f in (f for f in files if f.startswith("addon-")):
        a, b = (one / f).stat(), (two / f).stat()
        assert (a.st_mode, a.st_mtime) == (b.st_mode, b.st_mtime) == (a.st_mode, 1797708244), f
        assert a.st_mode & 0o777 == (0o755 if f.endswith(".so") else 0o644), f
    with zipfile.ZipFile(one / wheels[0]) as z:
        modes = {i.filename.rsplit("/", 1)[-1]: i.external_attr >> 16 for i in z.infolist()}
        times = {i.date_time for i in z.infolist()}
        names = [i.filename for i in z.infolist()]
    assert modes[binary.name] == 0o100755 and modes["__manifest__.py"] == 0o100644
    assert times == {(2026, 12, 19, 19, 24, 4)}
    files_in_wheel = [n for n in names if n.startswith("odoo/")]
    assert files_in_wheel == sorted(files_in_wheel)


def test_the_shipped_binary_names_no_folder_of_its_clone_and_has_no_build_id(module_path):
    """What would make two clones' binaries differ: a path of the clone (its
    sources, its build folder, the venv's pybind11 headers), debug sections
    (which hold them) or a build-id. The builds that ship only: zig's."""
    cache = (BUILD_DIR / "CMakeCache.txt").read_text() if (BUILD_DIR / "CMakeCache.txt").is_file() else ""
    if "zig-c++" not in cache or "CMAKE_BUILD_TYPE:STRING=Release" not in cache:
        pytest.skip(f"{BUILD_DIR} is not a release build of zig's compiler")
    data = module_path.read_bytes()
    for folder in {ROOT, ROOT.resolve(), BUILD_DIR.resolve(), Path(sys.prefix).resolve()}:
        assert str(folder).encode() not in data, folder
    if shutil.which("readelf") is None:
        pytest.skip("no readelf")
    sections = subprocess.run(["readelf", "-S", "-W", str(module_path)], capture_output=True, text=True, check=True).stdout
    assert ".note.gnu.build-id" not in sections and ".debug_" not in sections, sections
