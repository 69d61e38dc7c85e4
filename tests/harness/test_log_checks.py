"""The checks that decide an Odoo test run, against fake logs: what Odoo's log
must show for the run to pass, and what makes it fail."""
import re
import subprocess
import sys

import pytest

from conftest import ROOT

ADDON = ROOT / "addon" / "vq_base_data"
MODULES = ("test_app", "test_bill_type", "test_languages", "test_numbering", "test_remote_calls", "test_web_client")
TOURS = tuple(re.findall(r'addTour\("(\w+)"', (ADDON / "static/tests/tours/bill_type_tours.js").read_text()))
STAMP = "2026-12-19 01:15:16,858 21456"


def line(level, logger, text, db="vq_test_1"):
    return f"{STAMP} {level} {db} {logger}: {text}"


def log(modules=MODULES, tours=TOURS, result="0 failed, 0 error(s) of 25 tests", extra=()):
    lines = [line("INFO", f"odoo.addons.vq_base_data.tests.{m}", f"Starting Test{m}.test_x ...") for m in modules]
    lines += [line("INFO", "odoo.addons.vq_base_data.tests.test_web_client", f"tour {t} passed") for t in tours]
    lines += list(extra)
    if result:
        lines.append(line("INFO", "odoo.tests.result", f"{result} when loading database 'vq_test_1'"))
    return "\n".join(lines) + "\n"


def checks(*args):
    """`python3 -m harness checks ARGS`, as the harness runs it."""
    return subprocess.run([sys.executable, "-m", "harness", "checks", *map(str, args)], cwd=ROOT,
                          capture_output=True, text=True)


def check(tmp_path, text, *options):
    path = tmp_path / "test.log"
    path.write_text(text)
    return checks("tests", path, "vq_test_1", ADDON, *options)


def test_a_full_run_passes(tmp_path):
    done = check(tmp_path, log())
    assert done.returncode == 0, done.stderr
    assert done.stdout.strip() == (f"{len(MODULES)} tests started; 0 failed, 0 error(s) of 25 tests; "
                                   f"{len(TOURS)} tours passed in the browser")


@pytest.mark.parametrize("text, options, message", [
    (log(result="1 failed, 0 error(s) of 25 tests"), (), "1 failed, 0 errors of 25 tests"),
    (log(result=None), (), "no test result line"),
    (log(result="0 failed, 0 error(s) of 0 tests"), (), "0 failed, 0 errors of 0 tests"),
    (log(extra=[line("ERROR", "odoo.http", "Exception during request handling.")]), (), "1 ERROR or CRITICAL"),
    (log(modules=MODULES[1:]), (), "test modules that did not start: test_app"),
    (log(tours=TOURS[:-1]), (), "tours that did not run in a browser: vq_base_data_form_picture"),
    # A layout that leaves the HTTP tests out must not have run them, and still needs the rest.
    (log(), ("--no-http",), "test modules that should not have run: test_remote_calls, test_web_client"),
    (log(modules=("test_upgrade",), tours=()), ("--upgrade",), None),
    (log(modules=MODULES, tours=()), ("--upgrade",), "test modules that did not start: test_upgrade"),
    (log(modules=("test_app", "test_languages"), tours=()), ("--no-http",),
     "test modules that did not start: test_bill_type"),
], ids=["a failure", "no result", "no test", "an ERROR line", "a module missing", "a tour missing",
        "HTTP where left out", "the upgrade passes", "the upgrade's module missing", "a module missing without HTTP"])
def test_what_a_run_must_show(tmp_path, text, options, message):
    done = check(tmp_path, text, *options)
    if message is None:
        assert done.returncode == 0, done.stderr
        return
    assert done.returncode != 0
    assert message in done.stderr, done.stderr


def test_a_run_without_http_passes_with_the_other_modules(tmp_path):
    done = check(tmp_path, log(modules=MODULES[:-2], tours=()), "--no-http")
    assert done.returncode == 0, done.stderr
    assert "the tests through HTTP left to another layout" in done.stdout


def pot(tmp_path, name, text):
    path = tmp_path / name
    path.write_text(text)
    return str(path)


HEADER = '"POT-Creation-Date: {0}\\n"\n"PO-Revision-Date: {0}\\n"\n"Project-Id-Version: Odoo Server {1}\\n"\n'


@pytest.mark.parametrize("exported, same", [
    # 19.0 names a source line once and writes no python-format flag.
    (HEADER.format("2027-01-01", "19.0") + '#: code:a.py:0\nmsgid "Taken"\n', True),
    (HEADER.format("2027-01-01", "19.0") + '#: code:a.py:0\n#: model:res.groups.privilege,name:m.p\nmsgid "Taken"\n',
     True),
    (HEADER.format("2027-01-01", "19.0") + '#: code:a.py:0\n'
     '#: model:ir.model.fields,field_description:vq_base_data.field_base_import_import__id\nmsgid "Taken"\n', True),
    (HEADER.format("2027-01-01", "18.0") + '#: code:a.py:0\n#: code:a.py:0\n#, python-format\nmsgid "Taken"\n', True),
    (HEADER.format("2026-12-18", "17.0") + '#: code:a.py:0\nmsgid "Taken!"\n', False),
    (HEADER.format("2026-12-18", "17.0") + '#: code:b.py:0\nmsgid "Taken"\n', False),
], ids=["19.0 form", "19.0 privilege", "19.0 an extended model's fields", "same terms", "a term changed",
        "a source moved"])
def test_the_template_check_compares_terms_not_dates_or_servers(tmp_path, exported, same):
    committed = pot(tmp_path, "committed.pot", HEADER.format("2026-12-18", "17.0")
                    + '#: code:a.py:0\n#: code:a.py:0\n#, python-format\nmsgid "Taken"\n')
    done = checks("pot", pot(tmp_path, "exported.pot", exported), committed)
    assert (done.returncode == 0) == same, done.stderr
