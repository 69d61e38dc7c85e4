"""The checks that decide a fault run, against fake records and fake logs: what
the database must hold for what the clients saw, and which log entries a fault
may excuse."""
import time

import pytest


from harness.chaos import checks as chaos_checks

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


READ_ONLY = ("bad query: INSERT INTO yv_bill_type ...\n"
             "psycopg2.errors.ReadOnlySqlTransaction: cannot execute INSERT in a read-only transaction")


@pytest.mark.parametrize("lines, faults, explained", [
    ([entry(2, "ERROR", READ_ONLY), entry(90, "ERROR", "Failed to load registry")], [(T0, "failover")], 2),
    ([entry(130, "ERROR", READ_ONLY)], [(T0, "failover")], 0),
    ([entry(3, "ERROR", "bad query: SELECT base_registry_signaling.last_value ...\n"
                        "ERROR: cannot set transaction read-write mode during recovery")], [(T0, "node frozen")], 1),
    # A restart in place leaves no standby to refuse a write.
    ([entry(2, "ERROR", READ_ONLY)], [(T0, "crash")], 0),
], ids=["within its spell", "after it", "a demoted node's connection", "a restart in place"])
def test_the_primary_moving_excuses_what_the_old_one_refuses(lines, faults, explained):
    named, unexplained = judge(lines, faults)
    assert (sum(named.values()), len(unexplained)) == (explained, len(lines) - explained)


def test_a_warning_of_another_process_is_not_part_of_an_entry():
    lines = [entry(2, "ERROR", DB_ERROR, pid=100), entry(2, "WARNING", "ZeroDivisionError elsewhere", pid=200)]
    entries = chaos_checks.log_entries("\n".join(lines))
    assert len(entries) == 1 and "elsewhere" not in entries[0].text


def test_an_error_s_cause_in_its_process_s_next_warning():
    # 19.0, a registry loading as the database crashes: the cause is in the traceback of the WARNING after it.
    lines = [entry(2, "ERROR", "Failed to load registry", pid=100), entry(2, "INFO", "POST ... 200", pid=200),
             entry(2, "WARNING", "Database or registry unusable, trying without", pid=100), *DB_TRACEBACK,
             entry(3, "INFO", "POST ... 404", pid=100)]
    assert judge(lines, [(T0, "crash")]) == ({"database restart": 1}, [])


def test_the_unclosed_cursor_warning_s_second_line_is_its_own():
    lines = [entry(1, "WARNING", "Cursor not closed explicitly"), "Please enable sql debugging to trace the caller. ",
             entry(2, "INFO", "serving")]
    assert chaos_checks.log_entries("\n".join(lines)) == []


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


@pytest.mark.parametrize("kind, reason, bound", [
    ("crash", "database restart", chaos_checks.PER_FAULT),
    ("postmaster frozen", "primary moved, its postmaster frozen", chaos_checks.LONG_FAULT["postmaster frozen"]),
])
def test_one_fault_excuses_a_bounded_number(kind, reason, bound):
    lines = [entry(1 + i % 50, "ERROR", DB_ERROR) for i in range(bound + 5)]
    named, unexplained = judge(lines, [(T0, kind)])
    assert named == {reason: bound}
    assert len(unexplained) == 5


@pytest.mark.parametrize("text", [
    "bad query: SELECT number_next FROM ir_sequence WHERE id=1 FOR UPDATE NOWAIT",
    "Exception during request handling.\nTraceback (most recent call last):\n"
    '  File "/odoo/odoo/addons/base/models/ir_sequence.py", line 61, in _update_nogap\n'
    "psycopg2.errors.SerializationFailure: could not serialize access due to concurrent update",
], ids=["refused lock", "Odoo's tries spent"])
def test_no_gap_lock_contention_is_named_in_its_run(text):
    assert judge([entry(500, "ERROR", text)], [], "no_gap") == ({"no_gap lock contention": 1}, [])
    assert len(judge([entry(500, "ERROR", text)], [], "standard")[1]) == 1


# What a worker that aborts writes past the logging, as glibc and faulthandler write it.
ABORT = ["free(): invalid pointer", "Fatal Python error: Aborted", "",
         "Current thread 0x00007f0e5c9f8740 (most recent call first):",
         '  File "/odoo/odoo/models.py", line 4711 in _create', "", "Extension modules: psycopg2._psycopg (total: 1)"]
DB_TRACEBACK = ["Traceback (most recent call last):", '  File "/odoo/odoo/sql_db.py", line 354, in execute',
                "    res = self._obj.execute(query, params)",
                "psycopg2.OperationalError: terminating connection due to administrator command"]


@pytest.mark.parametrize("lines", [
    [entry(1, "INFO", "127.0.0.1 - - POST /json/2/yv.bill.type/create HTTP/1.0 200"), *ABORT],
    [entry(1, "WARNING", "Database or registry unusable, trying without"), *DB_TRACEBACK, *ABORT],
    [entry(1, "ERROR", DB_ERROR), *DB_TRACEBACK, *ABORT],
    [entry(1, "INFO", "Worker WorkerHTTP (4242) alive"), "Segmentation fault"],
    [entry(1, "WARNING", "Something odd"), "a line that is no traceback"],
], ids=["after an INFO", "past a WARNING's traceback", "past an excused ERROR's traceback", "a bare line",
        "after a WARNING, no traceback"])
def test_raw_text_is_never_excused(lines):
    named, unexplained = judge(lines, [(T0, "database"), (T0, "crash"), (T0, "kill"), (T0, "server")])
    assert sum(named.values()) <= 1  # the database's own error, where there is one
    assert len(unexplained) == 1
    raw = unexplained[0].splitlines()
    assert raw[0] in ("free(): invalid pointer", "Segmentation fault", "a line that is no traceback")
    if raw[0] == "free(): invalid pointer":
        assert raw == ABORT  # the whole of it, its stack included


POSTMASTER_EXIT = "FATAL:  terminating connection due to unexpected postmaster exit"
REPORTLAB = "Warn: Can't find .pfb for face 'Times-Roman'"
# runuser, as the stop's TERM reaches it, writes without a newline before Odoo's next entry.
STOPPED = [entry(0, "INFO", "POST /json/2/yv.bill.type/create HTTP/1.1 200"),
           "Session terminated, killing shell..." + entry(1, "INFO", "Stopping workers gracefully"), " ...killed."]


@pytest.mark.parametrize("lines, faults, named, strays", [
    (STOPPED, [(T0, "stop")], {"server stop": 2}, 0),
    (STOPPED, [], {}, 2),
    (STOPPED, [(T0 + 200, "stop")], {}, 2),
    (STOPPED + [entry(30, "INFO", "Worker WorkerHTTP (4242) alive"), *STOPPED], [(T0, "stop")], {"server stop": 2}, 2),
    ([STOPPED[0], "Session terminated, killing shell...", *ABORT], [(T0, "stop")], {}, 1),
    ([STOPPED[0], "Session terminated, killing shell...", " ...killed.", " ...killed."], [(T0, "stop")], {}, 1),
    # libpq's own print of PostgreSQL's warning to every connection as it shuts down at once
    ([STOPPED[0], "WARNING:  terminating connection due to immediate shutdown command"], [(T0, "crash")],
     {"database restart": 1}, 0),
    ([STOPPED[0], "WARNING:  terminating connection due to immediate shutdown command"], [(T0, "database")], {}, 1),
    ([STOPPED[0], "WARNING:  terminating connection due to immediate shutdown command"], [], {}, 1),
    # libpq's print of what a backend sends as it finds its postmaster killed
    ([STOPPED[0], POSTMASTER_EXIT], [(T0, "postmaster killed")], {"primary moved, its postmaster killed": 1}, 0),
    ([STOPPED[0], POSTMASTER_EXIT], [(T0, "failover")], {}, 1),
    ([STOPPED[0], POSTMASTER_EXIT], [(T0 + 10, "postmaster killed")], {}, 1),
    # Debian 12's reportlab, as the stopped server starts again
    ([*STOPPED, REPORTLAB], [(T0, "stop")], {"server stop": 2, "server start after its stop (reportlab's font notice)": 1}, 0),
    ([STOPPED[0], REPORTLAB], [], {}, 1),
    ([STOPPED[0], REPORTLAB + " and more"], [(T0, "stop")], {}, 1),
], ids=["its stop", "no stop", "a stop long before", "twice for one stop", "a crash behind it",
        "three lines for one stop", "libpq on a crash", "libpq's crash warning on a clean restart",
        "libpq with no fault", "libpq on a killed postmaster", "libpq's postmaster exit on a switchover",
        "libpq's postmaster exit before the kill", "reportlab after a stop", "reportlab with no stop",
        "reportlab's line with more"])
def test_raw_text_that_a_fault_gives(lines, faults, named, strays):
    found, unexplained = judge(lines, faults)
    assert (found, len(unexplained)) == (named, strays), unexplained


@pytest.mark.parametrize("lines", [
    [entry(1, "INFO", "Exception during request Authentication."), *DB_TRACEBACK, entry(2, "WARNING", "Access Denied")],
    ["/venv/lib/python3.11/site-packages/gevent/events.py:74: UserWarning: pkg_resources is deprecated as an API.",
     "  from pkg_resources import iter_entry_points", entry(2, "INFO", "Evented Service (longpolling) running")],
], ids=["an INFO's traceback", "a Python warning before the logging"])
def test_what_is_no_raw_text(lines):
    assert chaos_checks.log_entries("\n".join(lines)) == []


def test_an_error_s_own_lines_stay_with_it():
    entries = chaos_checks.log_entries("\n".join([entry(1, "ERROR", DB_ERROR), *DB_TRACEBACK,
                                                  entry(2, "INFO", "served")]))
    assert len(entries) == 1 and entries[0].text.endswith(DB_TRACEBACK[-1]) and entries[0].time is not None


def test_workers_and_their_retirement_in_the_log():
    # As Odoo writes them, each with a space at its end.
    lines = [entry(1, "INFO", "Worker WorkerHTTP (4242) alive ", pid=4242),
             entry(2, "INFO", "Worker (4242) max request (8192) reached. ", pid=4242),
             entry(3, "INFO", "Worker WorkerCron (4243) alive ", pid=4243)]
    born, retired = chaos_checks.log_workers("\n".join(lines))
    assert born == {4242: T0 + 1.123} and retired == {4242}


STOP = (T0 + 10, T0 + 15, [100, 1, 2, 50])  # the group as the stop began: runuser, master, workers, gevent


@pytest.mark.parametrize("at_start, born, at_end, killed, stops, retired, dead", [
    ([1, 2], {3: T0 + 1}, [2, 3], [1], [], set(), []),
    ([1, 2], {3: T0 + 1}, [2, 3], [], [], set(), [1]),
    ([1, 2], {3: T0 + 1, 4: T0 + 2}, [1, 2, 4], [], [], set(), [3]),
    ([1, 2], {3: T0 + 1}, [2, 3], [], [], {1}, []),
    ([1, 2], {5: T0 + 20, 6: T0 + 20}, [5, 6], [], [STOP], set(), []),
    ([1, 2], {3: T0 + 12, 5: T0 + 20, 6: T0 + 20}, [5, 6], [], [STOP], set(), []),
    ([1, 7], {5: T0 + 20, 6: T0 + 20}, [5, 6], [], [STOP], set(), [7]),
    ([1, 2], {5: T0 + 20, 6: T0 + 20, 8: T0 + 25}, [5, 6], [], [STOP], set(), [8]),
], ids=["killed and replaced", "died, nobody killed it", "born and died between the listings",
        "retired by Odoo", "stopped with its server", "born as its server stopped",
        "died before its server's stop", "died after the restart"])
def test_worker_deaths_that_no_fault_explains(at_start, born, at_end, killed, stops, retired, dead):
    assert chaos_checks.worker_deaths(at_start, born, at_end, killed, stops, retired) == dead


def loss(server, sent, lost, refused=False, client=0):
    return chaos_checks.Loss(client, server, T0 + sent, T0 + lost, refused)


KILL = chaos_checks.Struck("kill", T0 + 5, T0 + 5, 0)
RESTART = chaos_checks.Struck("server", T0 + 10, T0 + 12, 1, until=T0 + 20)  # its port free at 12 s
DATABASE = chaos_checks.Struck("crash", T0 + 30, T0 + 32)


@pytest.mark.parametrize("losses, named, strays", [
    ([loss(0, 4, 5.1)], {"kill": 1}, 0),
    ([loss(0, 4, 5.1), loss(0, 4.5, 5.2, client=1)], {"kill": 1}, 1),
    ([loss(1, 4, 5.1)], {}, 1),
    ([loss(0, 5.6, 6)], {}, 1),
    ([loss(1, 9, 10.2), loss(1, 15, 15, refused=True)], {"server": 2}, 0),
    ([loss(1, 9, 10.2), loss(1, 15, 15, refused=True), loss(1, 16, 16, refused=True)], {"server": 2}, 1),
    ([loss(1, 9, 10.2, client=c) for c in range(8)], {"server": 8}, 0),
    ([loss(1, 14, 15)], {}, 1),
    ([loss(0, 15, 15, refused=True)], {}, 1),
    ([loss(1, 25, 25, refused=True)], {}, 1),
    ([loss(0, 29, 31), loss(1, 35, 36)], {"crash": 2}, 0),
    ([loss(0, 29, 31), loss(1, 35, 36), loss(1, 37, 38)], {"crash": 2}, 1),
    ([loss(0, 29, 31 + chaos_checks.DATABASE_AFTER + 5)], {"crash": 1}, 0),
    ([loss(0, 33 + chaos_checks.DATABASE_AFTER, 34 + chaos_checks.DATABASE_AFTER)], {}, 1),
], ids=["a kill in flight", "one worker, one reply", "the other server", "sent after the kill",
        "a stop in flight, then refused", "refused twice by one stop", "a stop, every client",
        "sent after the old server had gone",
        "refused by the server that was up", "refused after the restart",
        "a database crash, and a stale connection after it", "three to one client", "in flight across the crash",
        "long after the crash"])
def test_lost_replies_against_the_faults(losses, named, strays):
    found, unexplained = chaos_checks.judge_losses(losses, [KILL, RESTART, DATABASE])
    assert ({f.kind: n for f, n in found.items()}, len(unexplained)) == (named, strays)
    assert unexplained == losses[len(losses) - strays:]  # each table row puts the strays last



# A 19.0 no_gap run (seed 1977736923) whose faults can explain every lost
# reply, though taken in the order sent one was left over. Its faults as the run printed them
# (seconds into the run); the ends from the servers' and PostgreSQL's logs.
RUN_FAULTS = [chaos_checks.Struck("kill", T0 + 3.5, T0 + 3.5, 1), chaos_checks.Struck("kill", T0 + 3.8, T0 + 3.8, 1),
              chaos_checks.Struck("kill", T0 + 4.5, T0 + 4.5, 0),
              chaos_checks.Struck("server", T0 + 6.9, T0 + 6.92, 1, until=T0 + 12.4),
              chaos_checks.Struck("crash", T0 + 11.1, T0 + 11.3),
              chaos_checks.Struck("database", T0 + 11.7, T0 + 11.95),
              chaos_checks.Struck("server", T0 + 19.8, T0 + 19.85, 1, until=T0 + 26.3)]
# Its lost replies on server 2 as its log shows them (the run printed only the
# one left over): of the four creates sent
# there as the run began, two waited in the listen queue while both workers
# retried their row lock. At 3.5 s the kill took the create of one worker; the
# worker that replaced it took one from the queue and was killed at 3.8 s as
# it loaded its registry (the loss that the run reported); the other worker
# took the last from the queue and retried it until the stop at 6.9 s, where
# the next create of the client that it had answered went too. And the kill
# on server 1 had one in flight.
RUN_LOSSES = [loss(1, 0.00, 3.5, client=1), loss(1, 0.01, 6.9, client=5), loss(1, 0.02, 3.8, client=3),
              loss(1, 3.5, 6.9, client=7), loss(0, 4.0, 4.5, client=0)]


def test_each_lost_reply_finds_a_fault_if_any_assignment_has_one():
    found, unexplained = chaos_checks.judge_losses(RUN_LOSSES, RUN_FAULTS)
    assert unexplained == []
    assert found == {RUN_FAULTS[0]: 1, RUN_FAULTS[1]: 1, RUN_FAULTS[2]: 1, RUN_FAULTS[3]: 2}


@pytest.mark.parametrize("losses, strays", [
    # A third lost reply at the two kills: one of them is more than both kills explain.
    (RUN_LOSSES[:1] + [loss(1, 0.02, 3.8, client=c) for c in (3, 4)], 1),
    # Workers that aborted on their own, past every fault's seconds.
    (RUN_LOSSES + [loss(1, 30.0, 31.0, client=3), loss(0, 32.0, 33.0, client=2)], 2),
], ids=["more than the kills' bound", "an abort between the faults"])
def test_a_maximum_assignment_excuses_no_more_than_the_faults_can(losses, strays):
    _found, unexplained = chaos_checks.judge_losses(losses, RUN_FAULTS)
    assert unexplained == losses[len(losses) - strays:]
