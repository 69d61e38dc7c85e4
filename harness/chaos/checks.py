"""What decides a fault run (run.py): the records in the database
against what the clients saw, and the servers' logs against the faults that
struck. No Odoo, no database: the run hands everything in."""
import collections
import dataclasses
import re
import time

LOG_ENTRY = re.compile(r"^(?P<time>\d{4}-\d\d-\d\d \d\d:\d\d:\d\d),(?P<ms>\d+) (?P<pid>\d+) (?P<level>[A-Z]+) ")
# An entry that starts inside a line: another process's text without a newline before it.
GLUED_ENTRY = re.compile(r"\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d+ \d+ [A-Z]+ ")
NUMBER = re.compile(r"^BT(\d{5})$")

# What a restart of the database gives the servers that were using it.
DATABASE_GONE = ("terminating connection due to administrator command", "server closed the connection",
                 "the database system is shutting down", "the database system is starting up",
                 "Connection refused", "connection already closed", "connection to server",
                 "InterfaceError", "OperationalError: SSL", "could not receive data")
# ... and a crash, with the recovery after it.
DATABASE_CRASHED = DATABASE_GONE + ("terminating connection because of crash",
                                    "the database system is in recovery mode",
                                    "terminating connection due to immediate shutdown")
# ... and the primary moving to another node under Patroni (harness/ha/run.py):
# a node that is a standby now, or is being made one, refuses writes, and
# HAProxy has no node to send to until Patroni's check names the new one. A
# registry that Odoo was loading then fails with one line, no traceback (on
# 18.0 with a replica it reloads at nearly every request, so it meets them).
DATABASE_MOVED = DATABASE_CRASHED + ("read-only transaction", "ReadOnlySqlTransaction", "could not connect",
                                     "Connection timed out", "no connection to the server", "SSL SYSCALL",
                                     "recovery is in progress", "not accepting connections",
                                     "Failed to load registry",
                                     # a node demoted under a connection that
                                     # Odoo opens a read-write transaction on
                                     "cannot set transaction read-write mode during recovery")
# ... and the primary's postmaster killed (alone, or with its node): each
# backend, finding its postmaster gone, sends its client this and exits; libpq
# prints it itself when the client next reads that idle connection. No other
# fault gives it: a switchover or a demotion stops the postmaster cleanly.
POSTMASTER_DIED = DATABASE_MOVED + ("terminating connection due to unexpected postmaster exit",)
# Each fault, the log entries it gives, and for how many seconds after it
# struck. A worker killed with SIGKILL is reaped without an ERROR line, and a
# server stopped with SIGTERM ends its requests first: neither explains any.
EXPLAINS = {
    "database": ("database restart", DATABASE_GONE, 60),
    "crash": ("database restart", DATABASE_CRASHED, 60),
    "failover": ("primary moved", DATABASE_MOVED, 120),
    "postmaster killed": ("primary moved, its postmaster killed", POSTMASTER_DIED, 120),
    # The faults of harness/ha/run.py that move the primary or cut Odoo off
    # the database for a while; each named for what it did.
    "postmaster frozen": ("primary moved, its postmaster frozen", DATABASE_MOVED, 120),
    "node frozen": ("primary moved, its node frozen", DATABASE_MOVED, 120),
    "patroni killed": ("primary moved, its Patroni killed", DATABASE_MOVED, 120),
    "haproxy killed": ("HAProxy killed", DATABASE_MOVED, 60),
    "standby killed": ("the standby's node killed", DATABASE_MOVED, 60),
}
STOP_S = 60  # seconds after a server's stop began in which runuser's words about it may come
PER_FAULT = 60  # log entries that one fault may explain
# ... but a fault that holds the database away for tens of seconds (a frozen
# primary: no primary at all until the TTL, then none that commits until its
# standby is back) meets every retry of every client in that time.
LONG_FAULT = {"postmaster frozen": 400, "node frozen": 400}


def cap(kind):
    return LONG_FAULT.get(kind, PER_FAULT)
SLACK = 0.5  # seconds: the fault's moment is taken just before it strikes
# A no_gap sequence locks its row with NOWAIT by design: another create waiting
# is refused and retried by Odoo itself (and once its tries are spent, the
# client gets the failure, from _update_nogap, and retries). Only in the no_gap run.
NO_GAP = ('could not obtain lock on row in relation "ir_sequence"', "FROM ir_sequence WHERE id=",
          "LockNotAvailable", "LOCK_NOT_AVAILABLE", "in _update_nogap")


# What a dying process writes itself, past the logging: glibc's heap checks,
# the interpreter's fatal error and faulthandler's stack of it, a sanitizer's
# report, the C++ runtime's terminate. Wherever it stands, nothing excuses it.
CRASH = re.compile(r"^(Fatal Python error|Fatal glibc error|Segmentation fault|Aborted|Bus error"
                   r"|Illegal instruction|(free|malloc|realloc|calloc|munmap_chunk)\(\)|double free|corrupted "
                   r"|\*\*\* .* \*\*\*|terminate called|pure virtual method called|Current thread 0x|Thread 0x"
                   r"|Extension modules: |==\d+==|\s+#\d+ 0x|  File \".*\", line \d+ in )")
# How the lines that an INFO or WARNING entry carries begin: its traceback
# (19.0 logs a failed authentication at INFO with one), the stack that Odoo
# logs with a Python warning, or the second line of Odoo's warning of a
# cursor left to the garbage collector (a request that the database failed).
OWN_TAIL = re.compile(r'^(Traceback \(most recent call last\):|  File ".*", line \d+, in '
                      r'|Please enable sql debugging to trace the caller\.)')
# A Python warning written before Odoo's logging takes them over (a library's,
# as the gevent process starts), and the source line under it.
PYTHON_WARNING = re.compile(r"^\S+\.py:\d+: \w*Warning: ")
# What runuser, the leader of a server's process group, says as a stop reaches
# it (and it kills the server it runs): a stop's own text.
RUNUSER_STOP = ("Session terminated, killing shell...", " ...killed.")
# What Debian 12's reportlab prints itself as an Odoo process starts, where the
# font file it looks for is in no package: after a server's stop, its start
# puts it mid-log.
REPORTLAB_FONT = re.compile(r"^Warn: Can't find \.pfb for face '[A-Za-z-]+'$")
# What libpq prints itself of a message from PostgreSQL that no one receives
# (the warning of an immediate shutdown, sent to every connection).
LIBPQ_NOTICE = re.compile(r"^(WARNING|NOTICE|FATAL|ERROR):  ")
RAW_EARLY = 5  # seconds: raw text has the time of the entry before it, which may precede its fault


@dataclasses.dataclass
class Entry:
    time: float | None  # seconds since the epoch: the entry's, or for raw text the entry's before it
    text: str
    raw: bool = False  # text outside any log entry


def log_lines(text):
    """The lines of TEXT, a line with an entry glued to its end cut in two."""
    for line in text.splitlines():
        glued = GLUED_ENTRY.search(line, 1)
        if glued and not LOG_ENTRY.match(line):
            yield line[:glued.start()]
            line = line[glued.start():]
        yield line


def log_entries(text):
    """ERROR and CRITICAL entries of a server log, each with its continuation
    lines (its traceback) and the WARNING entries (with theirs) that its own
    process wrote next, other processes' lines between (what Odoo does about
    the error); and raw text, outside any entry: before the log's first entry,
    after another entry (INFO, WARNING) unless it is that entry's traceback,
    and any line that a crash writes (CRASH) with the lines after it. A Python
    warning's two lines are a WARNING entry of their own."""
    entries, current, when = [], None, None
    open_errors = {}  # pid -> the lines of its ERROR entry, until that process logs other than a WARNING
    tail = None  # what the lines after the last entry are: "error", "raw", "info", "traceback", "python warning"
    for line in log_lines(text):
        m = LOG_ENTRY.match(line)
        if m:
            when = time.mktime(time.strptime(m["time"], "%Y-%m-%d %H:%M:%S")) + int(m["ms"]) / 1000
            if m["level"] in ("ERROR", "CRITICAL"):
                current, tail = [line], "error"
                open_errors[m["pid"]] = current
                entries.append((when, current, False))
            elif m["level"] == "WARNING" and m["pid"] in open_errors:
                current, tail = open_errors[m["pid"]], "error"
                current.append(line)
            else:
                open_errors.pop(m["pid"], None)
                current, tail = None, "info"
            continue
        if tail == "python warning" and line.startswith("  "):
            tail = "info"
            continue
        if PYTHON_WARNING.match(line):
            tail = "python warning"
            continue
        if tail == "info" and OWN_TAIL.match(line):
            tail = "traceback"
        if CRASH.match(line) or (tail not in ("error", "raw", "traceback") and line.strip()):
            if tail != "raw":
                current, tail = [], "raw"
                entries.append((when, current, True))
        if tail in ("error", "raw"):
            current.append(line)
    return [Entry(when, "\n".join(lines), raw) for when, lines, raw in entries]


def judge_log(entries, faults, implementation):
    """Which ENTRIES the FAULTS (time, kind) explain: those of the kind that a
    fault gives, within its seconds after it, PER_FAULT at most (LONG_FAULT's); of raw text,
    only runuser's words on a server's stop ("stop": as it began), once each
    per stop, and libpq's print of a database restart's message, as its log
    entries are. Returns ({name: count} of the explained, [the entries nothing
    explains])."""
    used = collections.Counter()
    named, unexplained = collections.Counter(), []

    def raw_fault(line, when):
        for f in faults:
            if when is None or not -RAW_EARLY <= when - f[0] <= max(STOP_S, PER_FAULT):
                continue
            if f[1] == "stop" and line in RUNUSER_STOP and used[f] < len(RUNUSER_STOP):
                return f, "server stop"
            if f[1] == "stop" and REPORTLAB_FONT.match(line) and used[f] < len(RUNUSER_STOP) + 4:
                return f, "server start after its stop (reportlab's font notice)"
            if f[1] in EXPLAINS and LIBPQ_NOTICE.match(line) and used[f] < cap(f[1]) \
                    and when - f[0] <= EXPLAINS[f[1]][2] and any(mark in line for mark in EXPLAINS[f[1]][1]):
                return f, EXPLAINS[f[1]][0]
        return None

    for entry in entries:
        if entry.raw:
            taken = []
            for line in entry.text.splitlines():
                if line.strip() and (got := raw_fault(line, entry.time)) is None:
                    for fault, _name in taken:
                        used[fault] -= 1
                    unexplained.append(entry.text)
                    break
                if line.strip():
                    used[got[0]] += 1
                    taken.append(got)
            else:
                named.update(name for _fault, name in taken)
            continue
        if implementation == "no_gap" and any(mark in entry.text for mark in NO_GAP):
            named["no_gap lock contention"] += 1
            continue
        fault = next((f for f in faults if f[1] in EXPLAINS and entry.time is not None
                      and -SLACK <= entry.time - f[0] <= EXPLAINS[f[1]][2] and used[f] < cap(f[1])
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


# An HTTP worker says it is alive as it starts; Odoo retires one itself, after
# saying so, at its request or memory limit. A worker that died from a signal
# (the kernel's, or its own abort) is reaped by the master without a word.
WORKER_BORN = re.compile(r"Worker WorkerHTTP \((\d+)\) alive\s*$")  # Odoo ends its lines with a space
WORKER_RETIRED = re.compile(r"Worker \((\d+)\) (max request|virtual memory limit) \(")


def log_workers(text):
    """The HTTP workers that a server log shows: ({pid: when it started}, {pids
    that Odoo retired})."""
    born, retired = {}, set()
    for line in text.splitlines():
        m = LOG_ENTRY.match(line)
        if not m:
            continue
        if found := WORKER_BORN.search(line):
            born[int(found[1])] = time.mktime(time.strptime(m["time"], "%Y-%m-%d %H:%M:%S")) + int(m["ms"]) / 1000
        elif found := WORKER_RETIRED.search(line):
            retired.add(int(found[1]))
    return born, retired


def worker_deaths(at_start, born, at_end, killed, stops, retired):
    """The HTTP workers of one server that ended with nothing to explain it:
    of those alive AT_START and those BORN {pid: time} during the run, all but
    those alive AT_END, those KILLED by a fault, those that went with a stop
    of their server (STOPS: (start, end, the pids of its process group as it
    began)), born in a stop included, and those that Odoo RETIRED."""
    gone_with_server = {pid for _start, _end, members in stops for pid in members}
    gone_with_server |= {pid for pid, when in born.items()
                         if any(start - SLACK <= when <= end + SLACK for start, end, _ in stops)}
    return sorted((set(at_start) | set(born)) - set(at_end) - set(killed) - gone_with_server - set(retired))


@dataclasses.dataclass(frozen=True)
class Loss:
    """A create of CLIENT's whose reply did not come: sent to SERVER at SENT,
    given up at LOST (seconds, one clock), refused (nothing listened) or not."""
    client: int
    server: int
    sent: float
    lost: float
    refused: bool
    text: str = ""


@dataclasses.dataclass(frozen=True)
class Struck:
    """A fault as it struck: KIND ("kill", "server", "database", "crash") from
    START to END (seconds, the losses' clock; a restart's END is when its port
    was free, UNTIL when it served again); SERVER for a kill or a restart."""
    kind: str
    start: float
    end: float
    server: int | None = None
    until: float | None = None


# How many lost replies one fault can explain, to one client each sending one
# create at a time (None: to all clients together). A killed worker: one, the
# connection it had accepted; a prefork HTTP worker takes one connection at a
# time and answers HTTP/1.0 (Werkzeug's single-process server), so it holds no
# keep-alive connection, and what waits unaccepted is in the listen queue of
# the master, which outlives it (a worker spawned in its place may take one of
# those and die to a kill of its own). A stopped server: the one in flight and
# one refused before the client turns to the other server. A database
# restart: the one in flight and one more on a server's stale connection
# after it.
LOSS_BOUND = {"kill": (None, 1), "server": ("client", 2), "database": ("client", 2), "crash": ("client", 2)}
DATABASE_AFTER = 10  # seconds after a database restart in which a server's stale connections still fail
ORDER = {"kill": 0, "server": 1, "database": 2, "crash": 2}  # which fault a loss tries first


def loss_bound(kind, clients):
    """How many lost replies in all one fault of KIND can explain to CLIENTS clients."""
    per, bound = LOSS_BOUND[kind]
    return bound * (clients if per else 1)


def could_explain(fault, loss):
    """Whether FAULT struck while LOSS was in flight (or, for a refused create,
    had its server down then)."""
    if fault.kind in ("kill", "server") and fault.server != loss.server:
        return False
    if loss.refused:
        return fault.kind == "server" and fault.start - SLACK <= loss.lost <= fault.until + SLACK
    end = fault.end + (DATABASE_AFTER if fault.kind in ("database", "crash") else 0)
    return loss.sent - SLACK <= end and fault.start <= loss.lost + SLACK


def judge_losses(losses, struck):
    """Which LOSSES the faults STRUCK explain: a refused create, a restart of
    its server that had it down then; another, a fault that struck while it was
    in flight: a kill of a worker of its server, the stop of its server (until
    its port was free), a restart of the database (or in the seconds after
    it); each fault only as many as LOSS_BOUND says. The losses are matched to
    the faults' places as a maximum bipartite matching (augmenting paths): a
    loss that two faults could explain must not take the only fault of
    another. Returns ({fault: count} of those explained, [the losses nothing
    explains])."""
    faults = sorted(struck, key=lambda f: (ORDER[f.kind], f.start))
    losses = sorted(losses, key=lambda loss: loss.sent)

    def place(fault, loss):
        return (fault, loss.client) if LOSS_BOUND[fault.kind][0] else (fault, None)

    options = [[place(f, loss) for f in faults if could_explain(f, loss)] for loss in losses]
    holders = collections.defaultdict(list)  # place -> indices of the losses it explains

    def assign(i, seen):
        for slot in options[i]:
            if slot in seen:
                continue
            seen.add(slot)
            if len(holders[slot]) < LOSS_BOUND[slot[0].kind][1]:
                holders[slot].append(i)
                return True
            for j in holders[slot]:
                if assign(j, seen):  # j moves to another place: this one is free for i
                    holders[slot].remove(j)
                    holders[slot].append(i)
                    return True
        return False

    unexplained = [loss for i, loss in enumerate(losses) if not assign(i, set())]
    explained = collections.Counter()
    for (fault, _client), held in holders.items():
        explained[fault] += len(held)
    return {f: n for f, n in explained.items() if n}, unexplained
