"""The checks that decide a fault run, against fake records and fake logs: what
the database must hold for what the clients saw, and which log entries a fault
may excuse."""
import sys
import time

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tools"))
import chaos_checks  # noqa: E402

T0 = time.mktime(time.strptime("2026-12-19 01:30:00", "%Y-%m-%d %H:%M:%S"))


def entry(seconds, level, text, pid=100):
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(T0 + seconds))
    return f"{stamp},123 {pid} {level} vq_chaos odoo.sql_db: {text}"


CONFIRMED = {"t1": {"name": "t1"}, "t2": {"name": "t2", "number": "GIVEN-2"}, "t3": {"name": "t3"}}
ROWS = [("t1", "BT00001"), ("t2", "GIVEN-2"), ("t3", "BT00002")]


@pytest.mark.parametrize("rows, in_doubt, unresolved, planned, problem", [
    (ROWS, set(), set(), 3, None),
    (ROWS[:2], set(), set(), 3, "1 records seen created are not in the database: ['t3']"),
    (ROWS + [("t1", "BT00003")], set(), set(), 3, "1 tokens in the database twice: ['t1']"),
    ([("t1", "BT00001"), ("t2", "GIVEN-2"), ("t3", "BT00001")], set(), set(), 3, "1 numbers given twice"),
    ([("t1", "BT00001"), ("t2", "BT00005"), ("t3", "BT00002")], set(), set(), 3, "given numbers not kept"),
    (ROWS + [("t4", "BT00004")], set(), {"t4"}, 3, "1 creates given up on, their outcome unknown: ['t4']"),
    (ROWS + [("t4", "BT00004")], set(), set(), 3, "records that no client asked for: ['t4']"),
    ([("t1", None), ("t2", "GIVEN-2"), ("t3", "BT00002")], set(), set(), 3, "without a sequence number"),
    ([("t1", ""), ("t2", "GIVEN-2"), ("t3", "BT00002")], set(), set(), 3, "without a sequence number"),
    ([("t1", "/"), ("t2", "GIVEN-2"), ("t3", "BT00002")], set(), set(), 3, "without a sequence number"),
    (ROWS, set(), set(), 4, "3 records confirmed, 4 planned"),
], ids=["all there", "a confirmed record missing", "a token twice", "a number twice", "a given number changed",
        "an unresolved create", "a record nobody made", "no number", "an empty number", "a slash",
        "fewer than planned"])
def test_the_records_against_what_the_clients_saw(rows, in_doubt, unresolved, planned, problem):
    counts, problems, _ = chaos_checks.account(CONFIRMED, in_doubt, unresolved, rows, planned)
    if problem is None:
        assert problems == []
        assert (counts["records"], counts["lost"], counts["duplicated"], counts["unresolved"]) == (3, 0, 0, 0)
    else:
        assert any(problem in p for p in problems), problems


def test_gaps_and_in_doubt_tokens_found_are_counted():
    rows = [("t1", "BT00001"), ("t2", "GIVEN-2"), ("t3", "BT00004"), ("t4", "BT00005")]
    counts, problems, _ = chaos_checks.account(CONFIRMED, {"t4"}, set(), rows, 3)
    assert problems == []
    assert (counts["gaps"], counts["present"]) == (2, 1)


DB_ERROR = ("bad query: SELECT 1\nERROR: terminating connection due to administrator command\n"
            "psycopg2.OperationalError: terminating connection due to administrator command")


def judge(lines, faults, implementation="standard"):
    return chaos_checks.judge_log(chaos_checks.log_entries("\n".join(lines)), faults, implementation)


def test_a_database_restart_excuses_its_own_errors_only():
    lines = [
        entry(2, "ERROR", DB_ERROR),
        entry(3, "WARNING", "Database or registry unusable, trying without"),
        entry(4, "ERROR", "Exception during request handling.\nTraceback (most recent call last):\n"
                          "ZeroDivisionError: division by zero"),
    ]
    named, unexplained = judge(lines, [(T0, "database")])
    assert named == {"database restart": 1}
    assert len(unexplained) == 1 and "ZeroDivisionError" in unexplained[0]


@pytest.mark.parametrize("lines, faults, why", [
    ([entry(200, "ERROR", DB_ERROR)], [(T0, "database")], "long after the restart"),
    ([entry(2, "ERROR", DB_ERROR)], [(T0 + 10, "database")], "before the restart"),
    ([entry(2, "ERROR", DB_ERROR)], [(T0, "kill")], "a worker kill gives no database error"),
    ([entry(2, "ERROR", "WorkerHTTP (4242) timeout after 120s")], [(T0, "kill")], "a watchdog timeout"),
    ([entry(2, "ERROR", "Worker (4242) Exception occurred, exiting...\nTraceback (most recent call last):\n"
                        "RuntimeError: boom")], [(T0, "kill"), (T0, "server")], "a worker's exception"),
    (["Traceback (most recent call last):", '  File "x.py", line 1', "RuntimeError: before the log's entries"],
     [(T0, "database")], "a traceback before the log's first entry"),
    ([entry(2, "ERROR", 'could not obtain lock on row in relation "ir_sequence"')], [], "no_gap's in the standard run"),
], ids=["late", "early", "other kind", "watchdog", "worker exception", "raw traceback", "lock outside no_gap"])
def test_what_no_fault_excuses(lines, faults, why):
    named, unexplained = judge(lines, faults)
    assert named == {} and len(unexplained) == 1, why


def test_a_warning_of_another_process_is_not_part_of_an_entry():
    lines = [entry(2, "ERROR", DB_ERROR, pid=100), entry(2, "WARNING", "ZeroDivisionError elsewhere", pid=200)]
    entries = chaos_checks.log_entries("\n".join(lines))
    assert len(entries) == 1 and "elsewhere" not in entries[0].text


def test_a_warning_s_traceback_is_no_error():
    lines = [entry(1, "INFO", "serving"), entry(2, "WARNING", "Database or registry unusable, trying without"),
             "Traceback (most recent call last):", "KeyError: 'vq_chaos'"]
    assert chaos_checks.log_entries("\n".join(lines)) == []


def test_an_error_in_the_second_of_the_fault_is_its_own():
    # The log has milliseconds; the fault's moment is taken just before it strikes.
    stamp = time.strftime("%Y-%m-%d %H:%M:%S", time.localtime(T0))
    lines = [f"{stamp},900 100 ERROR vq_chaos odoo.sql_db: {DB_ERROR}"]
    assert judge(lines, [(T0 + 0.5, "database")]) == ({"database restart": 1}, [])
    assert judge(lines, [(T0 + 1.5, "database")])[0] == {}


def test_one_fault_excuses_a_bounded_number():
    lines = [entry(1 + i % 50, "ERROR", DB_ERROR) for i in range(chaos_checks.PER_FAULT + 5)]
    named, unexplained = judge(lines, [(T0, "crash")])
    assert named == {"database restart": chaos_checks.PER_FAULT}
    assert len(unexplained) == 5


def test_no_gap_lock_contention_is_named_in_its_run():
    lines = [entry(500, "ERROR", "bad query: SELECT number_next FROM ir_sequence WHERE id=1 FOR UPDATE NOWAIT")]
    assert judge(lines, [], "no_gap") == ({"no_gap lock contention": 1}, [])
