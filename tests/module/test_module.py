"""What an importer sees: attributes, docstrings, signatures, the binding layer."""
import subprocess
import sys
import textwrap

import pytest

import vq_base_data_cbase as vq

FUNCTIONS = {
    "patch_meta_model": "\n        patch_meta_model\n    ",
    "setup_demo_fields": "\n        setup demo fields\n    ",
    "setup_demo_methods": "\n        setup demo methods\n    ",
}


def test_version_is_plain_str():
    assert type(vq.__version__) is str
    assert vq.__version__ == "1.0.7"


def test_module_docstring_lines():
    doc = vq.__doc__
    assert type(doc) is str and doc.isascii()
    lines = doc.split("\n")
    assert lines[:6] == [
        "",
        " " * 8 + "vq_base_data_cbase module",
        " " * 8 + "-" * 23,
        " " * 8 + ".. currentmodule:: ",
        " " * 8 + ".. autosummary::",
        " " * 11 + ":toctree: _generate",
    ]
    assert lines[6:-1] == [" " * 11 + name for name in FUNCTIONS]
    assert lines[-1] == "    "


def test_attribute_order():
    names = [n for n in vars(vq) if n in FUNCTIONS or n == "__version__"]
    assert names == [*FUNCTIONS, "__version__"]
    assert list(vars(vq)).index("__doc__") < list(vars(vq)).index("patch_meta_model")


@pytest.mark.parametrize("name,literal", FUNCTIONS.items())
def test_function_doc_and_signature(name, literal):
    fn = getattr(vq, name)
    assert type(fn).__name__ == "builtin_function_or_method"
    assert len(literal) == len(name) + 14
    assert fn.__doc__ == f"{name}(arg0: object) -> None\n\n{literal}\n"


@pytest.mark.parametrize("name", FUNCTIONS)
@pytest.mark.parametrize("args,kwargs", [((), {}), (({}, {}), {}), ((), {"arg0": {}}), ((), {"obj": {}})],
                         ids=["no-arg", "two-args", "keyword-arg0", "keyword-other"])
def test_binding_refuses_other_than_one_positional(name, args, kwargs):
    with pytest.raises(TypeError, match="incompatible function arguments"):
        getattr(vq, name)(*args, **kwargs)


@pytest.mark.parametrize("name", FUNCTIONS)
def test_none_passes_the_binding_layer(name):
    # None reaches the function body, which then fails on its own terms.
    with pytest.raises(TypeError) as err:
        getattr(vq, name)(None)
    assert "incompatible function arguments" not in str(err.value)


def test_reimport_gives_new_module_with_same_functions(module_path):
    script = textwrap.dedent(f"""
        import sys
        sys.path.insert(0, {str(module_path.parent)!r})
        import vq_base_data_cbase as first
        del sys.modules["vq_base_data_cbase"]
        import vq_base_data_cbase as second
        assert second is not first
        for name in ("patch_meta_model", "setup_demo_fields", "setup_demo_methods"):
            assert getattr(second, name) is getattr(first, name), name
        assert second.__version__ == "1.0.7" and second.__doc__ == first.__doc__
        print("ok")
    """)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert out.stdout == "ok\n"
