"""Concurrent creates of bill types through two Odoo servers on one database
while faults strike, checked afterwards from the database.

Run by python3 -m harness serve with ODOO_SERVERS=2, as root (it kills workers and
restarts servers and PostgreSQL), with Odoo's own Python (psycopg2, psutil):
    "$ODOO_PY" -m harness chaos DB [--clients 8] [--records 2000] [--seed N] [--kills 3] [--restarts 2]
The clients speak XML-RPC up to 18.0 and JSON-2 from 19.0 (harness/rpc.py).
Two runs, the same plan and the same faults (one seed): the sequence
"yv.bill.type" as Odoo makes it (standard), then switched to no_gap. During
each, five bill types are first corrected to the next numbers that the
sequence has still to give (which the creates must pass over), then, at
moments drawn from the seeded generator (as fractions of the records
to make), worker processes are killed with SIGKILL, PostgreSQL is restarted
once cleanly (fast mode) and once after a crash (immediate mode, recovered from
its WAL), and one whole server is stopped and started again, --restarts times
(servers.py).

Every create carries a token of its own in its name (the load run's plan
names each record apart, under a tag of the run's own). A create whose reply is
lost (refused or reset connection, a 5xx, a timeout) is in doubt; one that Odoo
refuses with a transaction failure (the database went away, a lock not
obtained) is retried too. Before any retry the client looks its tokens up,
so a retry never makes a second record. Each lost reply must be one that a
fault explains, and past as many as the faults can explain nothing is retried;
each HTTP worker that ended must have been killed by the run or stopped with
its server (checks.py). The last line printed is the summary.
"""
import collections
import concurrent.futures
import dataclasses
import http.client
import os
import pathlib
import random
import secrets
import subprocess
import sys
import threading
import time

import psycopg2

from .. import load
from ..load import MODEL, as_odoo_user
from ..rpc import Fault, LostReply, ModelClient
from . import checks, common

CALL_TIMEOUT = 60      # seconds, for one call
MAX_ATTEMPTS = 30      # tries of one create, each after a token lookup
LOOKUP_ATTEMPTS = 60   # tries of one lookup

# Faults of Odoo's own reporting that mean the transaction did not commit; a
# create refused with one is retried (after a token lookup).
TRANSIENT = ("OperationalError", "InterfaceError", "could not obtain lock", "could not serialize",
             "deadlock detected", "terminating connection", "server closed the connection",
             "connection already closed", "the database system is", "Connection refused",
             "SerializationFailure", "LockNotAvailable", "connection to server",
             # 19.0 answers a database failure while it checks the API key
             # with a 403 Access Denied: nothing ran, and the key is good.
             "odoo.exceptions.AccessDenied")



@dataclasses.dataclass
class Stats:
    confirmed: dict = dataclasses.field(default_factory=dict)  # name -> vals, the client knows it is there
    in_doubt: set = dataclasses.field(default_factory=set)     # names whose reply was lost at least once
    present_after_doubt: set = dataclasses.field(default_factory=set)  # ...and that a lookup then found
    unresolved: set = dataclasses.field(default_factory=set)   # given up on: state unknown to the client
    errors: list = dataclasses.field(default_factory=list)     # failures Odoo reported (any kind)
    hard_errors: list = dataclasses.field(default_factory=list)  # those that are not transient
    retries: int = 0
    in_flight: int = 0  # creates sent and not answered yet
    losses: list = dataclasses.field(default_factory=list)  # checks.Loss, one per reply lost
    loss_budget: int = 0  # lost replies that the faults to come can explain; past it, no retry
    history: dict = dataclasses.field(default_factory=lambda: collections.defaultdict(list))  # first name -> events
    lock: threading.Lock = dataclasses.field(default_factory=threading.Lock)

    def progress(self):
        with self.lock:
            return len(self.confirmed)


# A reply that did not come: refused, reset or timed out (all OSError), cut
# short, or an answer that is not Odoo's (LostReply, an OSError too).
LOST = (OSError, http.client.HTTPException, LostReply)


# Set by an interrupt: the clients give up at their next attempt.
STOP = threading.Event()


class Client:
    def __init__(self, index, urls, db, login, password, stats, deadline):
        self.index, self.urls, self.db, self.stats, self.deadline = index, urls, db, stats, deadline
        self.login, self.password = login, password
        self.server = index % len(urls)  # spread over the servers
        self.clients = [ModelClient(url, db, MODEL, login, password, os.environ["ODOO_SERIES"], CALL_TIMEOUT)
                        for url in urls]

    def fail_over(self, attempt):
        # As a proxy would: the next try goes to the other server, after a pause.
        self.server = (self.server + 1) % len(self.urls)
        time.sleep(min(2.0, 0.1 * attempt) + random.random() * 0.2)

    def lookup(self, names):
        """The names of NAMES that are in the database, asked until a server answers."""
        for attempt in range(1, LOOKUP_ATTEMPTS + 1):
            if STOP.is_set():
                return None
            try:
                found = self.clients[self.server].search_read([("name", "in", names)], ["name"])
                return collections.Counter(r["name"] for r in found)
            except LOST:
                pass
            except Fault as fault:
                if not transient(fault):
                    raise
            self.fail_over(attempt)
        return None

    def create(self, vals):
        names = [v["name"] for v in vals]
        stats = self.stats
        for attempt in range(1, MAX_ATTEMPTS + 1):
            if STOP.is_set():
                return
            doubt = False
            sent = time.time()
            try:
                with stats.lock:
                    stats.in_flight += 1
                try:
                    ids = self.clients[self.server].create(vals if len(vals) > 1 else vals[0])
                finally:
                    with stats.lock:
                        stats.in_flight -= 1
                if len(ids) != len(vals):
                    raise RuntimeError(f"{len(vals)} records sent, {len(ids)} ids back")
                with stats.lock:
                    stats.confirmed.update((v["name"], v) for v in vals)
                return
            except LOST as lost:
                doubt = True
                with stats.lock:
                    stats.losses.append(checks.Loss(self.index, self.server, sent, time.time(),
                                                          isinstance(lost, ConnectionRefusedError),
                                                          f"{type(lost).__name__}: {str(lost)[:120]}"))
                stats.history[names[0]].append(f"{time.monotonic():.2f} server {self.server + 1}: "
                                               f"{type(lost).__name__}: {str(lost)[:120]}")
            except Fault as fault:
                message = fault.text.strip().splitlines()[-1][:200] if fault.text.strip() else str(fault)
                stats.history[names[0]].append(f"{time.monotonic():.2f} server {self.server + 1}: {message}")
                with stats.lock:
                    stats.errors.append(message)
                if not transient(fault):
                    with stats.lock:
                        stats.hard_errors.append(f"{self.login}: {message}")
                    return
            if doubt:
                with stats.lock:
                    stats.in_doubt.update(names)
            self.fail_over(attempt)
            found = self.lookup(names)
            stats.history[names[0]].append(f"{time.monotonic():.2f} server {self.server + 1}: lookup {found}")
            if found is None:
                break
            if any(found[n] > 1 for n in names) or 0 < sum(found[n] for n in names) < len(names):
                with stats.lock:
                    stats.hard_errors.append(f"{self.login}: a batch is in the database in part or twice: {found}")
                return
            if all(found[n] == 1 for n in names):
                with stats.lock:
                    stats.confirmed.update((v["name"], v) for v in vals)
                    if doubt:
                        stats.present_after_doubt.update(names)
                return
            if time.monotonic() > self.deadline:
                break
            with stats.lock:
                if doubt and len(stats.losses) > stats.loss_budget:
                    break  # more replies lost than the faults explain: something else is killing creates
                stats.retries += 1
        with stats.lock:
            stats.unresolved.update(names)


def transient(fault):
    return any(marker in fault.text for marker in TRANSIENT)


def faults_schedule(rng, kills, restarts):
    """(fraction of the records, fault) pairs, in order."""
    events = [(rng.uniform(0.05, 0.75), "kill") for _ in range(kills)]
    events.append((rng.uniform(0.15, 0.6), "database"))
    events.append((rng.uniform(0.15, 0.6), "crash"))
    events += [(rng.uniform(0.2, 0.8), "server") for _ in range(restarts)]
    return sorted(events)


def inject(servers, stats, total, schedule, rng, done, record):
    """Fires each fault once the run's progress has reached its moment. A
    server's restart goes on beside the faults that follow it; every restart
    in a run is of the same server, each after the one before has ended."""
    restarts = []
    target = rng.randrange(len(servers.urls))
    for at, fault in schedule:
        while stats.progress() < at * total:
            if done.wait(0.05):
                break
        if done.is_set():
            record["failed"].append(f"{fault} at {at:.0%}: the clients were done before its moment")
            continue
        made = stats.progress()
        with stats.lock:
            record["in_flight"].setdefault(fault, []).append(stats.in_flight)
        struck = time.time()
        record["events"].append((struck, fault))  # what the logs' entries are judged against
        try:
            if fault == "kill":
                what = servers.kill_worker(rng)
                if what is None:
                    raise RuntimeError("no worker to kill")
                n, pid, when = what
                record["kills"].append(f"server {n + 1} worker {pid}")
                record["killed"].setdefault(n, []).append(pid)
                record["struck"].append(checks.Struck("kill", when, when, n))
            elif fault in ("database", "crash"):
                servers.restart_database("fast" if fault == "database" else "immediate")
                record["struck"].append(checks.Struck(fault, struck, time.time()))
                record["database"] += 1
                record["crashes"] += fault == "crash"
            else:
                down = rng.uniform(1.0, 3.0)
                thread = threading.Thread(target=restart, args=(servers, target, down, record,
                                                                restarts[-1] if restarts else None))
                thread.start()
                restarts.append(thread)
        except Exception as e:  # noqa: BLE001 - a fault that did not happen is reported, and fails the run
            record["failed"].append(f"{fault}: {e}")
        print(f"chaos: {fault} at {at:.0%} of the records ({made} made, {record['in_flight'][fault][-1]} in flight)",
              flush=True)
    for thread in restarts:
        thread.join()


def restart(servers, n, down, record, after):
    if after is not None:
        after.join()
    start = time.time()
    record["events"].append((start, "stop"))  # runuser's words on it are judged against it
    try:
        members, stopped = servers.restart_server(n, down)
        record["servers"].append(n + 1)
    except Exception as e:  # noqa: BLE001
        members, stopped = [], time.time()
        record["failed"].append(f"server {n + 1} restart: {e}")
    record["stops"].setdefault(n, []).append((start, time.time(), members))
    record["struck"].append(checks.Struck("server", start, stopped, n, until=time.time()))


def describe_loss(loss, struck, start):
    """A lost reply and the faults within 20 s of it, in seconds since START."""
    near = [f"{f.kind}{'' if f.server is None else f' of server {f.server + 1}'} at {f.start - start:.1f} s"
            for f in struck if abs(f.start - loss.sent) < 20]
    return (f"server {loss.server + 1}, sent {loss.sent - start:.1f} s into the run, lost after "
            f"{loss.lost - loss.sent:.1f} s: {loss.text} (faults near it: {', '.join(near) or 'none'})")


def odoo_shell(db, script):
    cmd = as_odoo_user(os.environ["ODOO_BIN"], "shell", "-c", os.environ["ODOO_CONF"], "-d", db,
                       "--no-http", "--log-level=warn")
    out = subprocess.run(cmd, input=script, capture_output=True, text=True, timeout=300)
    if out.returncode != 0 or "SHELL-OK" not in out.stdout:
        sys.exit(f"chaos: Odoo shell failed:\n{out.stdout[-2000:]}\n{out.stderr[-2000:]}")


def set_implementation(db, implementation):
    odoo_shell(db, f"""
seq = env.ref("vq_base_data.seq_yv_bill_type")
# Odoo takes the next number of a no_gap sequence from its row, which a
# standard one does not keep up to date: carry the current one over.
seq.write({{"implementation": {implementation!r}, "number_next": seq.number_next_actual}})
env.cr.commit()
print("SHELL-OK")
""")


def correct_ahead(db, tag, count=5):
    """As an app administrator may: bill types corrected to the next numbers
    that the sequence has still to give, just before the creates start, which
    then meet them at once, all together. Returns {name: number}."""
    odoo_shell(db, f"""
records = env["yv.bill.type"].create([{{"name": "{tag}-ahead " + str(i)}} for i in range({count})])
seq = env.ref("vq_base_data.seq_yv_bill_type")
seq.invalidate_recordset(["number_next_actual"])
for i, record in enumerate(records):
    record.write({{"number": seq.get_next_char(seq.number_next_actual + i)}})
env.cr.commit()
print("SHELL-OK")
""")
    return dict(db_rows(db, f"{tag}-ahead "))


def db_rows(db, prefix):
    dsn = pathlib.Path(os.environ["ODOO_DSN_FILE"]).read_text().strip()
    with psycopg2.connect(dsn, dbname=db) as conn, conn.cursor() as cr:
        cr.execute("SELECT name, number FROM yv_bill_type WHERE starts_with(name, %s)", [prefix])
        return cr.fetchall()


def check_servers(urls, db, users, tag):
    """A create through each server, after the run; the names of those that failed."""
    login, password = next(iter(users.items()))
    failed = []
    for n, url in enumerate(urls):
        try:
            ModelClient(url, db, MODEL, login, password, os.environ["ODOO_SERIES"], CALL_TIMEOUT).create(
                {"name": f"{tag} after, server {n + 1}"})
        except Exception as e:  # noqa: BLE001
            failed.append(f"server {n + 1}: {e}")
    return failed


def run(db, users, servers, implementation, args):
    rng = random.Random(args.seed)
    tag = f"chaos-{implementation}-{secrets.token_hex(3)}"
    stats = Stats()
    share = -(-args.records // args.clients)
    offsets = [os.path.getsize(p) for p in servers.logs]
    record = {"kills": [], "database": 0, "crashes": 0, "servers": [], "failed": [], "in_flight": {},
              "events": [], "named": {}, "killed": {}, "stops": {}, "struck": []}
    schedule = faults_schedule(rng, args.kills, args.restarts)
    ahead = correct_ahead(db, tag)
    stats.loss_budget = sum(checks.loss_bound(fault, args.clients) for _at, fault in schedule)
    at_start = {n: [p.pid for p in servers.workers(n)] for n in range(len(servers.urls))}
    done = threading.Event()
    start, start_wall = time.monotonic(), time.time()
    deadline = start + args.deadline
    # A daemon: an interrupt does not wait for a restart under way.
    injector = threading.Thread(target=inject, args=(servers, stats, share * args.clients, schedule, rng, done,
                                                     record), daemon=True)
    injector.start()
    try:
        with concurrent.futures.ThreadPoolExecutor(args.clients) as pool:
            clients = [Client(c, servers.urls, db, login, password, stats, deadline)
                       for c, (login, password) in enumerate(list(users.items())[:args.clients])]
            # Bounded in count (the plan), in time (the deadline), and stopped by
            # an interrupt after the calls under way.
            futures = [pool.submit(lambda cl=cl, c=c: [cl.create(v) for v in load.plan(c, share, tag)
                                                       if time.monotonic() < deadline and not STOP.is_set()])
                       for c, cl in enumerate(clients)]
            try:
                for f in futures:
                    f.result()
            except BaseException:
                STOP.set()
                raise
    finally:
        done.set()
        if not STOP.is_set():
            injector.join()
    elapsed = time.monotonic() - start

    problems = list(record["failed"]) + stats.hard_errors[:20]
    rows = db_rows(db, f"{tag} ")
    planned = sum(len(vals) for c in range(len(clients)) for vals in load.plan(c, share, tag))
    counts, found, duplicated = checks.account(stats.confirmed, stats.in_doubt, stats.unresolved, rows,
                                                     planned)
    problems += found
    problems += [f"  {n}: " + " | ".join(stats.history.get(n, [])) for n in duplicated[:3]]
    # The creates passed over the numbers corrected ahead of them, which stay where they were.
    if dict(db_rows(db, f"{tag}-ahead ")) != ahead:
        problems.append(f"the bill types corrected ahead of the sequence lost their numbers: {ahead}")
    met = sorted(set(ahead.values()) & {number for _name, number in rows})
    if met:
        problems.append(f"creates were given the numbers corrected ahead of the sequence: {met}")
    if len(record["kills"]) < args.kills or record["database"] < 2 or record["crashes"] < 1 \
            or len(record["servers"]) < args.restarts:
        problems.append(f"not every fault happened: {record}")
    # A fault that strikes no create in flight proves nothing about creates.
    for fault, in_flight in sorted(record["in_flight"].items()):
        if not any(in_flight):
            problems.append(f"every {fault} struck with no create in flight: {in_flight}")
    listed = time.time()
    at_end = {n: [p.pid for p in servers.workers(n)] for n in range(len(servers.urls))}
    problems += check_servers(servers.urls, db, users, tag)

    workers = collections.Counter()
    for n, (path, offset) in enumerate(zip(servers.logs, offsets)):
        with open(path, errors="replace") as log:
            log.seek(offset)
            text = log.read()
        named, unexplained = checks.judge_log(checks.log_entries(text), record["events"], implementation)
        problems += [f"server log ({pathlib.Path(path).name}): {entry[:600]}" for entry in unexplained]
        for name, count in named.items():
            record["named"][name] = record["named"].get(name, 0) + count
        born, retired = checks.log_workers(text)
        born = {pid: when for pid, when in born.items() if when <= listed}  # those after the listing: not judged
        deaths = checks.worker_deaths(at_start[n], born, at_end[n], record["killed"].get(n, []),
                                            record["stops"].get(n, []), retired)
        workers["seen"] += len(set(at_start[n]) | set(born))
        workers["killed"] += len(record["killed"].get(n, []))
        workers["unexplained"] += len(deaths)
        if deaths:
            problems.append(f"server {n + 1}: {len(deaths)} HTTP workers ended that no fault of the run's "
                            f"ended: {deaths[:10]}")
    explained, strays = checks.judge_losses(stats.losses, record["struck"])
    lost_by_kind = collections.Counter()
    for fault, count in explained.items():
        lost_by_kind[fault.kind] += count
    if strays:
        problems.append(f"{len(strays)} lost replies that no fault explains (of {len(stats.losses)}): "
                        + "; ".join(describe_loss(loss, record["struck"], start_wall) for loss in strays[:5]))
        # All of them, to see which faults the others took.
        problems.append("  every lost reply (client, server, in flight): " + ", ".join(
            f"{loss.client} {loss.server + 1} {loss.sent - start_wall:.1f}-{loss.lost - start_wall:.1f} s"
            f"{' refused' if loss.refused else ''}" for loss in sorted(stats.losses, key=lambda loss: loss.sent)))

    summary = {
        "implementation": implementation, "clients": args.clients, **counts,
        "in_doubt": len(stats.in_doubt), "kills": len(record["kills"]),
        "database": record["database"], "crashes": record["crashes"], "servers": len(record["servers"]),
        "in_flight": record["in_flight"],
        "errors": len(stats.errors), "retries": stats.retries, "seconds": elapsed,
        "log": record["named"], "lost_replies": dict(lost_by_kind), "lost_stray": len(strays), "workers": dict(workers),
        "found": len(stats.present_after_doubt),
        "lock_errors": sum(1 for e in stats.errors if "lock" in e or "serializ" in e),
    }
    return summary, problems


def line(s, prefix="chaos"):
    numbers, doubts = common.outcome(s)
    return common.result_line(prefix, s, "2 servers", numbers + doubts + [
        f"{s['kills']} worker kills", f"{s['database']} database restarts ({s['crashes']} crashes)",
        f"{s['servers']} server restarts", f"{s['gaps']} gaps"])


def run_all(argv):
    p = common.arguments("chaos", __doc__, 900, "seconds for each run")
    p.add_argument("--kills", type=int, default=3)
    p.add_argument("--restarts", type=int, default=2, help="restarts of one server in each run")
    args = common.seeded(p.parse_args(argv), "chaos", "the fault schedule")
    # One set of servers for both runs: it follows the servers it restarts.
    users, servers = common.clients_and_servers(args)

    results, failed = [], False
    for implementation in ("standard", "no_gap"):
        if implementation != "standard":
            set_implementation(args.db, implementation)
        print(f"chaos: run with the {implementation} sequence", flush=True)
        summary, problems = run(args.db, users, servers, implementation, args)
        for problem in problems:
            print(f"problem ({implementation}): {problem}")
        failed |= bool(problems)
        results.append(summary)
        print(line(summary, f"chaos ({implementation})"), flush=True)

    # "found": in doubt, and already there when the client looked (the lost
    # reply had committed); the rest were created again by the retry.
    # "errors": failures Odoo reported to a client, "(lock)" those of them that
    # were lock or serialization failures, the rest the faults' own.
    print("\nsequence    records  errors (lock)  retries  in doubt  found  gaps  seconds  named in the logs")
    for s in results:
        named = ", ".join(f"{k} {v}" for k, v in sorted(s["log"].items())) or "-"
        print(f"{s['implementation']:<10} {s['records']:>8} {s['errors']:>7} {s['lock_errors']:>6} {s['retries']:>8} "
              f"{s['in_doubt']:>9} {s['found']:>6} {s['gaps']:>5} {s['seconds']:>8.1f}  {named}")
    # How many creates were waiting for an answer as each fault struck.
    print("\ncreates in flight as each fault struck")
    for s in results:
        print(f"{s['implementation']:<10} " + ", ".join(f"{fault} {counts}" for fault, counts in sorted(s["in_flight"].items())))
    # Which faults explain the creates whose reply was lost (checks.judge_losses),
    # and the HTTP workers: those the run saw, those it killed, those that died otherwise.
    print("\nlost replies by the fault that explains them; HTTP workers")
    for s in results:
        print(f"{s['implementation']:<10} " + (", ".join(f"{k} {v}" for k, v in sorted(s["lost_replies"].items())) or "-")
              + f", unexplained {s['lost_stray']}; workers seen {s['workers'].get('seen', 0)}, killed "
              f"{s['workers'].get('killed', 0)}, died otherwise {s['workers'].get('unexplained', 0)}")
    total = {k: sum(s[k] for s in results) for k in ("records", "unique", "lost", "duplicated", "in_doubt",
                                                     "present", "unresolved", "kills", "database", "crashes",
                                                     "servers", "gaps")}
    total["clients"] = args.clients
    # Across both runs too: the no_gap run goes on from where the standard one ended.
    everything = [number for _name, number in db_rows(args.db, "chaos-")]
    if len(everything) != len(set(everything)):
        print(f"problem: {len(everything) - len(set(everything))} numbers given twice across the runs")
        failed = True
    print(line(total))
    sys.exit(1 if failed else 0)


def main(argv):
    common.entry(run_all, argv, "chaos")
