"""What the harness reads from an Odoo run.

    python3 -m harness checks tests LOG DB ADDON_DIR [--no-http | --upgrade]
        fails unless LOG shows the addon's tests ran on DB with 0 failed and
        0 errors, no ERROR or CRITICAL line, every test module of ADDON_DIR
        started (but the upgrade's), and every tour of its static/tests/tours
        passed (Odoo skips a browser test silently when it has no browser);
        with --no-http, the run left the tests through HTTP out (the browser's
        and the remote calls') and none of them may have run; with --upgrade, the run is the upgrade from the last
        release, whose test module alone must have run.
    python3 -m harness checks pot EXPORTED COMMITTED
        fails unless the exported translation template matches the committed
        one, dates aside.
"""
import re
import sys
from pathlib import Path

LOG_LINE = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d+ \d+ (?P<level>[A-Z]+) ")
TOUR = re.compile(r'addTour\("([a-z0-9_]+)"')
BROWSER_TESTS = "test_web_client"
HTTP_TESTS = {BROWSER_TESTS, "test_remote_calls"}  # served by Odoo's HTTP server, the layout aside
UPGRADE_TESTS = "test_upgrade"  # run after an upgrade from the last release only
# Odoo's models that the addon extends, as their tables are named.
EXTENDED_MODELS = ("ir_model_fields", "base_import_import")


def fail(message, lines=()):
    for line in lines:
        print(f"  log: {line}", file=sys.stderr)
    sys.exit(f"checks: {message}")


def test_modules(addon_dir):
    """The test modules that the addon's tests/__init__.py imports."""
    text = (Path(addon_dir) / "tests" / "__init__.py").read_text()
    return sorted({name.strip() for line in re.findall(r"^from \. import (.+)$", text, re.M)
                   for name in line.split(",")})


def tests(log_path, db, addon_dir, *options):
    upgrade = "--upgrade" in options
    with_tours = "--no-http" not in options and not upgrade
    log = Path(log_path).read_text(errors="replace").splitlines()
    results = [line for line in log if re.search(
        rf"odoo\.tests\.result: \d+ failed, \d+ error\(s\) of \d+ tests when loading database '{re.escape(db)}'", line)]
    problems = [line for line in log if (m := LOG_LINE.match(line)) and m["level"] in ("ERROR", "CRITICAL")]
    if problems:
        fail(f"{len(problems)} ERROR or CRITICAL lines", problems[-20:])
    if not results:
        fail("no test result line for the database " + db)
    m = re.search(r"(\d+) failed, (\d+) error\(s\) of (\d+) tests", results[-1])
    failed, errors, total = map(int, m.groups())
    if failed or errors or not total:
        fail(f"{failed} failed, {errors} errors of {total} tests")
    started_in = [m for line in log if (m := re.search(r"odoo\.addons\.vq_base_data\.tests\.(\w+): Starting ", line))]
    started = len(started_in)
    ran = {m[1] for m in started_in}
    expected = set(test_modules(addon_dir)) - {UPGRADE_TESTS} - (set() if with_tours else HTTP_TESTS)
    if upgrade:
        expected = {UPGRADE_TESTS}
    if expected - ran:
        fail(f"test modules that did not start: {', '.join(sorted(expected - ran))}")
    if ran - expected:
        fail(f"test modules that should not have run: {', '.join(sorted(ran - expected))}")
    if not with_tours:
        print(f"{started} tests started; {failed} failed, {errors} error(s) of {total} tests; "
              + ("after the upgrade from the last release" if upgrade else "the tests through HTTP left to another layout"))
        return
    tours_js = Path(addon_dir) / "static" / "tests" / "tours" / "bill_type_tours.js"
    tours = TOUR.findall(tours_js.read_text())
    if not tours:
        fail(f"no tours found in {tours_js}")
    passed = set(re.findall(rf"vq_base_data\.tests\.{BROWSER_TESTS}: tour (\w+) passed", "\n".join(log)))
    missing = [t for t in tours if t not in passed]
    if missing:
        skips = [line for line in log if "Chrome" in line or "websocket" in line or "skip" in line.lower()]
        fail(f"tours that did not run in a browser: {', '.join(missing)}", skips[-10:])
    print(f"{started} tests started; {failed} failed, {errors} error(s) of {total} tests; "
          f"{len(tours)} tours passed in the browser")


def normalized_pot(path):
    # The export dates change with every run, and the version names the server
    # that exported it. 19.0 names a source line once however often its term
    # stands there, writes no python-format flag, has a privilege record (named
    # as the app's category) that the others do not, and lists the generic
    # fields of the models that the addon extends (ir.model.fields,
    # base_import.import). The rest, the terms and where they come from, is
    # what translators get from each series.
    dates = re.compile(r'^"(POT-Creation-Date|PO-Revision-Date|Project-Id-Version): .*\\n"$')
    extended = tuple(f"#: model:ir.model.fields,field_description:vq_base_data.field_{model}__"
                     for model in EXTENDED_MODELS)
    lines = []
    for line in Path(path).read_text().splitlines():
        if (dates.match(line) or line.startswith(("#, ", "#: model:res.groups.privilege,", *extended))
                or (line.startswith("#:") and lines and lines[-1] == line)):
            continue
        lines.append(line)
    return lines


def pot(exported, committed):
    if not Path(committed).exists():
        fail(f"{committed} is missing: make pot ODOO_SRC=<tree> writes it")
    if normalized_pot(exported) != normalized_pot(committed):
        import difflib
        diff = difflib.unified_diff(normalized_pot(committed), normalized_pot(exported),
                                    "committed", "exported", lineterm="", n=1)
        fail(f"{committed} is stale: make pot ODOO_SRC=<tree> regenerates it", list(diff)[:40])
    print(f"{committed} matches Odoo's export")


def main(argv):
    commands = {"tests": (tests, 3, 4), "pot": (pot, 2, 2)}
    if not argv or argv[0] not in commands or not commands[argv[0]][1] <= len(argv) - 1 <= commands[argv[0]][2]:
        sys.exit(__doc__)
    commands[argv[0]][0](*argv[1:])
