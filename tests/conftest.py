import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("VQ_BUILD_DIR", ROOT / "build"))

# The module under test is the one in the build folder; the ORM stand-in is the demo's.
sys.path[:0] = [str(BUILD_DIR), str(ROOT / "demo")]


@pytest.fixture(scope="session")
def module_path():
    found = sorted(BUILD_DIR.glob("vq_base_data_cbase*.so"))
    assert found, f"no built module in {BUILD_DIR}"
    return found[0]


@pytest.fixture
def orm():
    """A fresh ORM stand-in: each test may patch its own MetaModel."""
    import stub_orm
    return stub_orm.new_orm()
