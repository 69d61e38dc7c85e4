"""Whether a run of the addon's tests in Odoo passed, from its log
(log_checks.py): for the test runs (suite.py), the upgrades
(upgrade.py) and the run behind nginx (harness/ha/stack.py)."""
import re
import subprocess
import sys

from .. import ROOT
from .report import Failed, tail

# The tours and the committed template, as this run's addon source has them.
ADDON_SRC = ROOT / "addon" / "vq_base_data"
LOG_PATTERN = re.compile(r" (ERROR|CRITICAL|WARNING) |FAIL|Traceback")

def checks(*args):
    """The verdict of `python3 -m harness checks ARGS`: (passed, what it printed)."""
    done = subprocess.run([sys.executable, "-m", "harness", "checks", *map(str, args)],
                          cwd=ROOT, stdout=subprocess.PIPE, text=True)
    return done.returncode == 0, done.stdout.strip()


def tests_verdict(odoo, log, status, db, *options, failure):
    """The summary of a run of the addon's tests that exited with STATUS;
    where it failed, the telling lines of its log and FAILURE."""
    path = odoo.folders.safe / log
    passed, summary = checks("tests", path, db, ADDON_SRC, *options) if not status else (False, "")
    if not passed:
        tail(path, 60, only=LOG_PATTERN)
        tail(path, 40)
        raise Failed(f"{failure} (exit status {status})")
    return summary
