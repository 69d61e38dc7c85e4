"""Concurrent creates of bill types through two Odoo servers on one database
while faults strike, checked afterwards from the database.

Run by tools/odoo-host serve with ODOO_SERVERS=2, as root (it kills workers and
restarts servers and PostgreSQL), with Odoo's own Python (psycopg2, psutil):
    odoo_chaos.py DB [--clients 8] [--records 2000] [--seed N] [--kills 3]
The clients speak XML-RPC up to 18.0 and JSON-2 from 19.0 (tools/odoo_rpc.py).
Two runs, the same plan and the same faults (one seed): the sequence
"yv.bill.type" as Odoo makes it (standard), then switched to no_gap. During
each, at moments drawn from the seeded generator (as fractions of the records
to make), worker processes are killed with SIGKILL, PostgreSQL is restarted
once cleanly (fast mode) and once after a crash (immediate mode, recovered from
its WAL), and one whole server is stopped and started again.

Every create carries a token of its own in its name (the load run's plan
names each record apart, under a tag of the run's own). A create whose reply is
lost (refused or reset connection, a 5xx, a timeout) is in doubt; one that Odoo
refuses with a transaction failure (the database went away, a lock not
obtained) is retried too. Before any retry the client looks its tokens up,
so a retry never makes a second record. The last line printed is the summary.
"""
import argparse
import collections
import concurrent.futures
import dataclasses
import http.client
import os
import pathlib
import random
import secrets
import signal
import subprocess
import sys
import threading
import time

import psutil
import psycopg2

import odoo_load
from odoo_load import MODEL, as_odoo_user, make_users
from odoo_rpc import Fault, LostReply, ModelClient, answers

import chaos_checks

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
                stats.retries += 1
        with stats.lock:
            stats.unresolved.update(names)


def transient(fault):
    return any(marker in fault.text for marker in TRANSIENT)


class Servers:
    """The Odoo servers that odoo-host started, and PostgreSQL, for the faults."""

    def __init__(self, db):
        self.db = db
        self.urls = os.environ["ODOO_URLS"].split(",")
        self.logs = os.environ["ODOO_LOGS"].split(",")
        self.argv = [pathlib.Path(p).read_bytes().rstrip(b"\0").split(b"\0")
                     for p in os.environ["ODOO_SERVER_ARGV"].split(",")]
        self.pids = [int(p) for p in os.environ["ODOO_SERVER_PIDS"].split(",")]

    def main_process(self, n):
        """The prefork master of server N: the Python process of its process group
        whose parent is not Python (its workers are the master's children)."""
        try:
            group = os.getpgid(self.pids[n])
        except ProcessLookupError:
            return None  # being restarted
        for proc in psutil.process_iter(["pid", "name", "cmdline"]):
            try:
                if os.getpgid(proc.pid) != group or not proc.info["name"].startswith("python"):
                    continue
                if "gevent" not in proc.info["cmdline"] and not proc.parent().name().startswith("python"):
                    return proc
            except (psutil.Error, ProcessLookupError):
                continue
        return None

    def kill_worker(self, rng):
        """SIGKILL to one HTTP worker of a randomly chosen server; its name."""
        for _ in range(50):
            n = rng.randrange(len(self.urls))
            main = self.main_process(n)
            workers = [] if main is None else [
                p for p in main.children() if "gevent" not in p.cmdline() and p.status() != psutil.STATUS_ZOMBIE]
            if workers:
                victim = rng.choice(sorted(workers, key=lambda p: p.pid))
                try:
                    os.kill(victim.pid, signal.SIGKILL)
                    return f"server {n + 1} worker {victim.pid}"
                except ProcessLookupError:
                    pass  # it ended between the listing and the kill: choose again
            time.sleep(0.1)
        return None

    def restart_database(self, mode):
        """MODE "fast": a clean shutdown; "immediate": a crash, after which
        PostgreSQL recovers from its WAL on the next start."""
        bindir, data = os.environ["ODOO_PG_BIN"], os.environ["ODOO_PGDATA"]
        subprocess.run(["runuser", "-u", os.environ["ODOO_USER"], "--", f"{bindir}/pg_ctl", "-D", data,
                        "-l", os.environ["ODOO_PG_LOG"], "-m", mode, "-w", "-t", "120", "restart"],
                       check=True, stdout=subprocess.DEVNULL, timeout=180, cwd=os.environ["ODOO_HOME"])

    def restart_server(self, n, down_s):
        """Stops server N as an operator would (SIGTERM, then what is left is
        killed), leaves it down for DOWN_S seconds and starts it again."""
        pid = self.pids[n]
        try:
            server = psutil.Process(pid)
            server.terminate()
            server.wait(timeout=30)  # reaps it if it is ours, polls if not
        except (psutil.NoSuchProcess, psutil.TimeoutExpired):
            pass
        try:
            os.killpg(pid, signal.SIGKILL)
        except (ProcessLookupError, PermissionError):
            pass
        time.sleep(down_s)
        with open(self.logs[n], "ab") as log:
            proc = subprocess.Popen(self.argv[n], stdout=log, stderr=subprocess.STDOUT)
        self.pids[n] = proc.pid
        self.wait_serving(n)

    def wait_serving(self, n, limit=180):
        for _ in range(limit):
            if answers(f"{self.urls[n]}/web/login?db={self.db}"):
                return
            time.sleep(1)
        raise RuntimeError(f"server {n + 1} does not serve again")


def faults_schedule(rng, kills):
    """(fraction of the records, fault) pairs, in order."""
    events = [(rng.uniform(0.05, 0.75), "kill") for _ in range(kills)]
    events.append((rng.uniform(0.15, 0.6), "database"))
    events.append((rng.uniform(0.15, 0.6), "crash"))
    events.append((rng.uniform(0.3, 0.8), "server"))
    return sorted(events)


def inject(servers, stats, total, schedule, rng, done, record):
    """Fires each fault once the run's progress has reached its moment. A
    server's restart goes on beside the faults that follow it."""
    restarts = []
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
        record["events"].append((time.time(), fault))  # what the logs' entries are judged against
        try:
            if fault == "kill":
                what = servers.kill_worker(rng)
                if what is None:
                    raise RuntimeError("no worker to kill")
                record["kills"].append(what)
            elif fault in ("database", "crash"):
                servers.restart_database("fast" if fault == "database" else "immediate")
                record["database"] += 1
                record["crashes"] += fault == "crash"
            else:
                n, down = rng.randrange(len(servers.urls)), rng.uniform(1.0, 3.0)
                thread = threading.Thread(target=restart, args=(servers, n, down, record))
                thread.start()
                restarts.append(thread)
        except Exception as e:  # noqa: BLE001 - a fault that did not happen is reported, and fails the run
            record["failed"].append(f"{fault}: {e}")
        print(f"chaos: {fault} at {at:.0%} of the records ({made} made, {record['in_flight'][fault][-1]} in flight)",
              flush=True)
    for thread in restarts:
        thread.join()


def restart(servers, n, down, record):
    try:
        servers.restart_server(n, down)
        record["servers"].append(n + 1)
    except Exception as e:  # noqa: BLE001
        record["failed"].append(f"server {n + 1} restart: {e}")


def odoo_shell(db, script):
    cmd = as_odoo_user(os.environ["ODOO_BIN"], "shell", "-c", os.environ["ODOO_CONF"], "-d", db,
                       "--no-http", "--log-level=warn")
    out = subprocess.run(cmd, input=script, capture_output=True, text=True, timeout=300)
    if out.returncode != 0 or "SHELL-OK" not in out.stdout:
        sys.exit(f"odoo_chaos: Odoo shell failed:\n{out.stdout[-2000:]}\n{out.stderr[-2000:]}")


def set_implementation(db, implementation):
    odoo_shell(db, f"""
seq = env.ref("vq_base_data.seq_yv_bill_type")
# Odoo takes the next number of a no_gap sequence from its row, which a
# standard one does not keep up to date: carry the current one over.
seq.write({{"implementation": {implementation!r}, "number_next": seq.number_next_actual}})
env.cr.commit()
print("SHELL-OK")
""")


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
              "events": [], "named": {}}
    schedule = faults_schedule(rng, args.kills)
    done = threading.Event()
    start = time.monotonic()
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
            futures = [pool.submit(lambda cl=cl, c=c: [cl.create(v) for v in odoo_load.plan(c, share, tag)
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
    planned = sum(len(vals) for c in range(len(clients)) for vals in odoo_load.plan(c, share, tag))
    counts, found, duplicated = chaos_checks.account(stats.confirmed, stats.in_doubt, stats.unresolved, rows,
                                                     planned)
    problems += found
    problems += [f"  {n}: " + " | ".join(stats.history.get(n, [])) for n in duplicated[:3]]
    if len(record["kills"]) < args.kills or record["database"] < 2 or record["crashes"] < 1 \
            or len(record["servers"]) < 1:
        problems.append(f"not every fault happened: {record}")
    # A fault that strikes no create in flight proves nothing about creates.
    for fault, in_flight in sorted(record["in_flight"].items()):
        if not any(in_flight):
            problems.append(f"every {fault} struck with no create in flight: {in_flight}")
    problems += check_servers(servers.urls, db, users, tag)

    for path, offset in zip(servers.logs, offsets):
        with open(path, errors="replace") as log:
            log.seek(offset)
            named, unexplained = chaos_checks.judge_log(chaos_checks.log_entries(log.read()), record["events"],
                                                        implementation)
        problems += [f"server log ({pathlib.Path(path).name}): {text[:600]}" for text in unexplained]
        for name, count in named.items():
            record["named"][name] = record["named"].get(name, 0) + count

    summary = {
        "implementation": implementation, "clients": args.clients, **counts,
        "in_doubt": len(stats.in_doubt), "kills": len(record["kills"]),
        "database": record["database"], "crashes": record["crashes"], "servers": len(record["servers"]),
        "in_flight": record["in_flight"],
        "errors": len(stats.errors), "retries": stats.retries, "seconds": elapsed,
        "log": record["named"],
        "found": len(stats.present_after_doubt),
        "lock_errors": sum(1 for e in stats.errors if "lock" in e or "serializ" in e),
    }
    return summary, problems


def line(s, prefix="chaos"):
    return (f"{prefix}: {s['records']} records by {s['clients']} clients through 2 servers: "
            f"{s['unique']} unique numbers, {s['lost']} lost, {s['duplicated']} duplicated, "
            f"{s['in_doubt']} in doubt ({s['present']} present), {s['unresolved']} unresolved, {s['kills']} worker kills, "
            f"{s['database']} database restarts ({s['crashes']} crashes), {s['servers']} server restarts, "
            f"{s['gaps']} gaps")


def interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def main():
    # A TERM stops the run as Ctrl-C does.
    signal.signal(signal.SIGTERM, interrupt)
    p = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    p.add_argument("db")
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--records", type=int, default=2000)
    p.add_argument("--kills", type=int, default=3)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--deadline", type=float, default=900, help="seconds for each run")
    args = p.parse_args()
    if args.seed is None:
        args.seed = secrets.randbelow(2**31)
    print(f"chaos: seed {args.seed} (--seed {args.seed} repeats the fault schedule)", flush=True)
    users = make_users(args.db, args.clients + 1)
    servers = Servers(args.db)  # one for both runs: it follows the servers it restarts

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


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt as stopped:
        # The harness stops the run and cleans up; a traceback would say nothing more.
        sys.exit(f"chaos: stopped ({stopped or 'interrupt'}), no verdict")
