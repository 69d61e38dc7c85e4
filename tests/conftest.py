import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
BUILD_DIR = pathlib.Path(os.environ.get("VQ_BUILD_DIR", ROOT / "build"))

# The module under test is the one in the build folder; the ORM stand-in is the demo's.
sys.path[:0] = [str(BUILD_DIR), str(ROOT / "demo")]
from tools import pythons  # noqa: E402

# The suite runs on the Python that the module under test was built for.
BUILT = "%d.%d" % sys.version_info[:2]


def other_pythons():
    """Parameters: every other Python runnable here (pythons.here()), by version."""
    others = [p.version for p in pythons.here() if p.version != BUILT]
    return others or [pytest.param(None, marks=pytest.mark.skip(
        reason=f"{BUILT} is the only Python served here"))]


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
