"""A failed allocation anywhere in the import ends in an exception, never a dead process."""
import pytest

import faults

IMPORT_SWEEP = range(1, 501)


@pytest.fixture(scope="module")
def import_outcomes(module_path, tmp_path_factory):
    source = faults.child_source(
        paths=[str(module_path.parent)],
        setup="import importlib.util; importlib.util.find_spec('vq_base_data_cbase')",
        step="import vq_base_data_cbase",
        after="""
            # A failed entry point leaves nothing behind, and the next attempt runs afresh.
            # (The importer's own bookkeeping after it may fail and keep the module.)
            if isinstance(error, ImportError):
                assert 'vq_base_data_cbase' not in sys.modules
            import vq_base_data_cbase
            assert vq_base_data_cbase.__version__ == '1.0.7'
        """)
    outcomes = faults.sweep(source, IMPORT_SWEEP, module_path, str(tmp_path_factory.mktemp("children")))
    for line in faults.deaths(outcomes):
        print(line)
    print("\nimport sweep:", faults.summary(outcomes))
    return outcomes


def test_every_injected_failure_ends_in_success_or_exception(import_outcomes):
    assert faults.unexplained_deaths(import_outcomes) == []
    assert faults.broken_afterwards(import_outcomes) == []


def test_sweep_reaches_past_the_whole_import(import_outcomes):
    tail = import_outcomes[-50:]
    assert all(o.result == "ok" for o in tail), [o.result for o in tail if o.result != "ok"]


def test_failure_while_filling_the_module_is_wrapped(import_outcomes):
    wrapped = [o for o in import_outcomes if o.result.startswith("exc ImportError ")
               and o.result.endswith(" initialization failed")]
    assert wrapped, "no injected failure hit the filling of the module"
    assert all(o.result.split()[2] != "-" for o in wrapped)  # each carries its cause


def test_no_system_error(import_outcomes):
    assert [o.n for o in import_outcomes if o.exc_type == "SystemError"] == []
