"""What gets installed: the type stub matches the binary, and `cmake --install` fills a folder."""
import ast
import os
import pathlib
import shutil
import subprocess
import sys
import textwrap

import pytest

import vq_base_data_cbase as vq

ROOT = pathlib.Path(__file__).resolve().parent.parent.parent
STUB = ROOT / "src" / "vq_base_data_cbase.pyi"


def stub_functions():
    tree = ast.parse(STUB.read_text())
    return {node.name: node for node in tree.body if isinstance(node, ast.FunctionDef)}


def test_stub_matches_binary_signatures():
    functions = stub_functions()
    binary = sorted(n for n in vars(vq) if callable(getattr(vq, n)) and not n.startswith("_"))
    assert sorted(functions) == binary
    for name, node in functions.items():
        signature_line = getattr(vq, name).__doc__.split("\n", 1)[0]
        assert signature_line == f"{name}(arg0: object) -> None"
        args = node.args
        assert [a.arg for a in args.posonlyargs] == ["arg0"]  # positional only, like the binary
        assert not (args.args or args.kwonlyargs or args.vararg or args.kwarg or args.defaults)
        assert ast.unparse(node.returns) == "None"
    annotated = {n.target.id: ast.unparse(n.annotation) for n in ast.parse(STUB.read_text()).body
                 if isinstance(n, ast.AnnAssign)}
    assert annotated == {"__version__": "str"} and isinstance(vq.__version__, str)


def test_stub_is_beside_the_built_module(module_path):
    assert (module_path.parent / STUB.name).read_text() == STUB.read_text()


def test_mypy_accepts_a_model_module_and_catches_misuse(module_path, tmp_path):
    pytest.importorskip("mypy")
    good = tmp_path / "good.py"
    good.write_text(textwrap.dedent("""
        import vq_base_data_cbase as cbase
        cbase.patch_meta_model({"MetaModel": type})
        cbase.setup_demo_fields({"fields": object(), "attrs": {}})
        version: str = cbase.__version__
    """))
    bad = tmp_path / "bad.py"
    bad.write_text("import vq_base_data_cbase as cbase\ncbase.setup_demo_methods(arg0={})\n")
    env_path = str(module_path.parent)

    def mypy(path):
        return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--strict", str(path)],
                              capture_output=True, text=True, env={"MYPYPATH": env_path, "PATH": "/usr/bin:/bin"})
    ok, wrong = mypy(good), mypy(bad)
    assert ok.returncode == 0, ok.stdout
    assert wrong.returncode == 1 and "Unexpected keyword argument" in wrong.stdout, wrong.stdout


def test_cmake_install_into_a_folder(module_path, tmp_path):
    cmake = shutil.which("cmake")
    if cmake is None or not (module_path.parent / "cmake_install.cmake").exists():
        pytest.skip("needs the CMake build folder")
    target = tmp_path / "addon"
    subprocess.run([cmake, "--install", str(module_path.parent), "--prefix", str(target)],
                   check=True, capture_output=True)
    assert sorted(p.name for p in target.iterdir()) == sorted([module_path.name, STUB.name,
                                                              "vq_base_data_cbase-stubs"])
    assert (target / "vq_base_data_cbase-stubs" / "__init__.pyi").read_text() == STUB.read_text()
    out = subprocess.run([sys.executable, "-c", "import vq_base_data_cbase as m; print(m.__file__)"],
                         capture_output=True, text=True, cwd=target, env={**os.environ, "PYTHONPATH": str(target)})
    assert out.stdout.strip() == str(target / module_path.name), out.stderr
