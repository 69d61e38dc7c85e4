"""What decides a fault run (tools/odoo_chaos.py): the records in the database
against what the clients saw, and the servers' logs against the faults that
struck. No Odoo, no database: the run hands everything in."""
import collections
import dataclasses
import re
import time

LOG_ENTRY = re.compile(r"^(?P<time>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(?P<ms>\d+) (?P<pid>\d+) (?P<level>[A-Z]+) ")
NUMBER = re.compile(r"^BT(\d{5})$")

# What a restart of the database gives the servers that were using it.
DATABASE_GONE = ("terminating connection due to administrator command", "server closed the connection",
                 "the database system is shutting down", "the database system is starting up",
                 "Connection refused", "connection already closed", "connection to server",
                 "InterfaceError", "OperationalError: SSL", "could not receive data")
# ... and a crash, with the recovery after it.
DATABASE_CRASHED = DATABASE_GONE + ("terminating connection because of crash",
                                    "the database system is in recovery mode")
# Each fault, the log entries it gives, and for how many seconds after it
# struck. A worker killed with SIGKILL is reaped without an ERROR line, and a
# server stopped with SIGTERM ends its requests first: neither explains any.
EXPLAINS = {
    "database": ("database restart", DATABASE_GONE, 60),
    "crash": ("database restart", DATABASE_CRASHED, 60),
}
PER_FAULT = 60  # log entries that one fault may explain
SLACK = 0.5  # seconds: the fault's moment is taken just before it strikes
# A no_gap sequence locks its row with NOWAIT by design: another create waiting
# is refused and retried by Odoo itself. Only in the no_gap run.
NO_GAP = ('could not obtain lock on row in relation "ir_sequence"', "FROM ir_sequence WHERE id=",
          "LockNotAvailable", "LOCK_NOT_AVAILABLE")


@dataclasses.dataclass
class Entry:
    time: float | None  # seconds since the epoch; None for text outside a log entry
    text: str


def log_entries(text):
    """ERROR and CRITICAL entries of a server log, each with its continuation
    lines (its traceback) and the WARNING lines that its own process wrote next
    (what Odoo does about the error); and text before the log's first entry. The
    lines after another entry (a WARNING's traceback) belong to that entry."""
    entries, current, pid, started = [], None, None, False
    for line in text.splitlines():
        m = LOG_ENTRY.match(line)
        if m:
            started = True
        if m and m["level"] in ("ERROR", "CRITICAL"):
            current, pid = [line], m["pid"]
            when = time.mktime(time.strptime(m["time"], "%Y-%m-%d %H:%M:%S")) + int(m["ms"]) / 1000
            entries.append((when, current))
        elif m and m["level"] == "WARNING" and current is not None and m["pid"] == pid:
            current.append(line)
        elif m:
            current = None
        elif current is not None:
            current.append(line)
        elif not started and line.strip():
            current = [line]
            entries.append((None, current))
    return [Entry(when, "\n".join(lines)) for when, lines in entries]


def judge_log(entries, faults, implementation):
    """Which ENTRIES the FAULTS (time, kind) explain: those of the kind that a
    fault gives, within its seconds after it, PER_FAULT at most. Returns
    ({name: count} of the explained, [the entries nothing explains])."""
    used = collections.Counter()
    named, unexplained = collections.Counter(), []
    for entry in entries:
        if implementation == "no_gap" and any(mark in entry.text for mark in NO_GAP):
            named["no_gap lock contention"] += 1
            continue
        fault = next((f for f in faults if f[1] in EXPLAINS and entry.time is not None
                      and -SLACK <= entry.time - f[0] <= EXPLAINS[f[1]][2] and used[f] < PER_FAULT
                      and any(mark in entry.text for mark in EXPLAINS[f[1]][1])), None)
        if fault is None:
            unexplained.append(entry.text)
            continue
        used[fault] += 1
        named[EXPLAINS[fault[1]][0]] += 1
    return dict(named), unexplained


def account(confirmed, in_doubt, unresolved, rows, planned):
    """The records (ROWS: (name, number) of this run) against what the clients
    saw: CONFIRMED {name: vals sent}, IN_DOUBT names, UNRESOLVED names, of the
    PLANNED count. Returns (counts, problems, the tokens there twice)."""
    by_name = collections.defaultdict(list)
    for name, number in rows:
        by_name[name].append(number)
    lost = [n for n in confirmed if n not in by_name]
    duplicated = [n for n, numbers in by_name.items() if len(numbers) > 1]
    wrong = [n for n, vals in confirmed.items() if n in by_name and "number" in vals
             and by_name[n][0] != vals["number"]]
    numbers = [number for _name, number in rows]
    twice = len(numbers) - len(set(numbers))
    unknown = [n for n in by_name if n not in confirmed and n not in in_doubt | unresolved]
    problems = []
    if lost:
        problems.append(f"{len(lost)} records seen created are not in the database: {lost[:3]}")
    if duplicated:
        problems.append(f"{len(duplicated)} tokens in the database twice: {duplicated[:3]}")
    if wrong:
        problems.append(f"{len(wrong)} given numbers not kept: {wrong[:3]}")
    if twice:
        problems.append(f"{twice} numbers given twice")
    if unknown:
        problems.append(f"{len(unknown)} records that no client asked for: {unknown[:3]}")
    if unresolved:
        problems.append(f"{len(unresolved)} creates given up on, their outcome unknown: {sorted(unresolved)[:3]}")
    if any(number in ("/", "", None) for number in numbers):
        problems.append("records without a sequence number ('/', empty or none)")
    if len(confirmed) < planned:
        problems.append(f"{len(confirmed)} records confirmed, {planned} planned")
    sequence = sorted(int(m.group(1)) for number in numbers if number and (m := NUMBER.match(number)))
    counts = {
        "records": len(rows), "unique": len(set(numbers)), "lost": len(lost), "duplicated": len(duplicated),
        "present": len(in_doubt & set(by_name)), "unresolved": len(unresolved),
        "gaps": (sequence[-1] - sequence[0] + 1 - len(set(sequence))) if sequence else 0,
    }
    return counts, problems, duplicated
