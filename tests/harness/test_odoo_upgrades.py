"""Which upgrades the Odoo runs make (harness/odoo_host/upgrade.py): CI's cells
between them, every release on every series it served by every route, each
once; ODOO_UPGRADES narrows or widens a run's share."""
import collections

import pytest


from tools import pythons
from harness.odoo_host import upgrade
from harness.odoo_host.report import Failed


def test_ci_s_cells_make_every_upgrade_once():
    made = collections.Counter(
        (release, run.series, route)
        for run in pythons.RUNS
        for release, route in upgrade.plan(run.series, run.version, run.arch, pythons.DEFAULT))
    wanted = {(release, series, route) for release, served in upgrade.RELEASES.items()
              for series in served for route in upgrade.ROUTES}
    assert set(made) == wanted
    assert [pair for pair, n in made.items() if n > 1] == []


@pytest.mark.parametrize("series,words,pairs", [
    ("17.0", ["all"], [(r, route) for r in ("4b975ff", "2e362d8", "72bd776") for route in upgrade.ROUTES]),
    ("19.0", ["all"], [(r, route) for r in ("2e362d8", "72bd776") for route in upgrade.ROUTES]),
    ("18.0", ["none"], []),
    ("18.0", ["2e362d8:venv", "4b975ff"], [("2e362d8", "venv")] + [("4b975ff", r) for r in upgrade.ROUTES]),
])
def test_asked_upgrades(series, words, pairs):
    assert upgrade.plan(series, "3.12", "x86_64", pythons.DEFAULT, words) == pairs


@pytest.mark.parametrize("words", [["4b975ff"], ["2e362d8:pip"], ["1.0.7"]])
def test_an_upgrade_that_cannot_be_made_is_refused(words):
    """19.0 was never served by 4b975ff; routes and releases are named exactly."""
    with pytest.raises(Failed, match="ODOO_UPGRADES"):
        upgrade.plan("19.0", "3.11", "i686", pythons.DEFAULT, words)
