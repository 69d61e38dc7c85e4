"""Concurrent creates of bill types through nginx, two Odoo servers and
PostgreSQL under Patroni while faults strike each part, checked afterwards
from the database.

Run by python3 -m harness ha (harness/ha/stack.py) as root, with Odoo's own Python:
    "$ODOO_PY" -m harness ha-chaos DB [--clients 8] [--records 2000] [--modes synchronous,asynchronous]
                                      [--plan all|kill,server,postmaster,freeze,...] [--seed N]
One run per mode, on one stack: Patroni's synchronous_mode is switched
between them (patronictl edit-config). The clients are harness/chaos/run.py's
(a token per create, in-doubt creates looked up before any retry), all sent to
nginx; a single create is Odoo's form save (web_save), which answers with the
number, a batch is a create and a read of its numbers: each number a client
receives goes into a journal. The faults come one after another, in the
plan's order, each once the stack is whole again (both nodes up, the standby
on the primary's timeline, in synchronous mode the synchronous one): an HTTP
worker killed (kill), an Odoo server stopped and started (server), the
primary's postmaster killed (postmaster), the primary's postmaster frozen
past the TTL with Patroni running (freeze), a planned switchover
(switchover), the primary's Patroni killed alone and started again once the
standby took over (patroni), the whole primary node frozen (freeze-node),
HAProxy killed and started again (haproxy), nginx reloaded, then stopped and
started (nginx), the standby's node killed and started again (standby), the
primary's whole node killed, Patroni with it, and started again (node),
etcd stopped for a while (etcd). The clients keep going meanwhile; between
two faults they make their share of the records. Once the plan is through,
the cluster must be whole again and accept a switchover.

Beside them a monitor reads Patroni's view of the leader, and probes write
straight to each node and through HAProxy, each on a connection held open
across the faults. The run fails on what harness/chaos/run.py fails on
(records lost, twice, unresolved; lost replies or log entries that no fault
explains), and on a failover that Patroni did not make within its TTL and
loop, on an old primary that took a write once another node had been
promoted past it (checks.py), and in synchronous mode on a number
reissued or a record lost; in asynchronous mode those are reported, with the
creates and numbers. The last line printed is the summary.
"""
import concurrent.futures
import functools
import json
import os
import pathlib
import random
import secrets
import select
import signal
import subprocess
import sys
import threading
import time

import psycopg2
import psycopg2.extensions

from .. import load, rpc
from ..chaos import checks as chaos_checks, common, run as chaos_run
from ..chaos.run import Stats
from ..chaos.servers import stop_foreign_group
from ..load import MODEL
from ..processes import Group
from ..rpc import Fault, ModelClient, web_save_params
from . import checks

# What Odoo answers while the primary moves: a standby (or a demoted primary)
# refuses writes, HAProxy has no node to send to yet.
NO_DATABASE = "database unreachable"
chaos_run.TRANSIENT += chaos_checks.DATABASE_MOVED + (NO_DATABASE,)
# The stack's health pages, asked often by the monitor and between faults:
# one that takes longer than this is as good as down.
get = functools.partial(rpc.get, timeout=1.0)

DB_FAULTS = ("postmaster", "switchover", "node", "etcd", "freeze", "freeze-node", "patroni", "haproxy", "standby")
# Faults after which another node must be the primary.
MOVES = ("postmaster", "switchover", "node", "freeze", "freeze-node", "patroni")
OTHER_FAULTS = ("kill", "server", "nginx")
# Every fault, each once (--plan all); the worker kill and the server restart twice.
ALL = "kill,server,postmaster,freeze,kill,switchover,patroni,server,freeze-node,haproxy,nginx,standby,node,etcd"
PLAN = ALL
HEALTHY_S = 180  # seconds for the stack to be whole again after a fault
ETCD_DOWN_S = 15
# Past the TTL and loop: etcd revokes an expired lease on its own round (every
# half second), and the monitor reads Patroni's leader four times a second.
# A primary frozen in place took 22.2 and 22.4 s to be replaced here.
EXPIRY_S = 1.5
FREEZE_S = 40  # the primary's postmaster stopped (SIGSTOP) past the leader key's TTL, Patroni running
FREEZE_NODE_S = 35  # the whole primary node stopped, Patroni with it
PATRONI_DOWN_S = 10  # seconds the primary's Patroni stays dead once the standby has taken over
HAPROXY_DOWN_S = 10
STANDBY_DOWN_S = 10
PROBE_S = 2.0  # seconds a probe's write may take; a commit left waiting for a standby is never acknowledged
# Faults in which, without a watchdog (which this machine has not), an old
# primary outlives its leader key: in asynchronous mode it may take writes
# then, from a client past HAProxy. Reported there, with the setting.
UNFENCED = ("freeze", "freeze-node", "patroni")
# Lost replies one fault can explain to each client: a database fault keeps
# writes away for seconds, in which nginx may time out or Odoo fail a reply.
LOSS_BOUND = {"kill": (None, 1), "server": ("client", 2), "database": ("client", 4), "crash": ("client", 4)}
KIND = {"postmaster": "crash", "node": "crash", "switchover": "database", "etcd": "database", "freeze": "crash",
        "freeze-node": "crash", "patroni": "crash", "haproxy": "database", "standby": "database", "nginx": "server"}
# The event each fault leaves for the judgement of the servers' logs
# (harness/chaos/checks.py's EXPLAINS names the entries it may explain).
EVENT = {"postmaster": "postmaster killed", "node": "postmaster killed", "switchover": "failover", "etcd": "failover",
         "freeze": "postmaster frozen", "freeze-node": "node frozen", "patroni": "patroni killed",
         "haproxy": "haproxy killed", "standby": "standby killed"}


class Database:
    """Patroni's nodes and etcd, as stack.py started them; started
    again here once struck, each as a process group of this process."""

    def __init__(self, info, password):
        self.info, self.password = info, password
        self.nodes = {n["node"]: n for n in info["nodes"]}
        self.parts = {n["node"]: self.hold(n) for n in info["nodes"]}
        for part in ("etcd", "haproxy", "nginx"):
            self.parts[part] = self.hold(info[part])
        self.synchronous = info["mode"] == "synchronous"

    @staticmethod
    def hold(part):
        return {"pid": part["pid"], "pidfd": os.pidfd_open(part["pid"]), "group": None,
                "argv": pathlib.Path(part["argv"]).read_bytes().rstrip(b"\0").split(b"\0"), "log": part["log"]}

    def cluster(self):
        for node in self.nodes.values():
            status, body = get(node["api"] + "/cluster")
            if status == 200:
                return json.loads(body)
        return None

    def leader(self):
        found = self.cluster()
        return next((m for m in (found or {}).get("members", []) if m["role"] == "leader"), None)

    def healthy(self):
        """Both nodes running, the standby on the leader's timeline and
        streaming from it, in synchronous mode as its synchronous standby,
        as the leader's PostgreSQL and Patroni both say."""
        found = self.cluster()
        if not found:
            return False
        members = found["members"]
        leader = next((m for m in members if m["role"] == "leader" and m["state"] == "running"), None)
        others = [m for m in members if m is not leader]
        if leader is None or len(others) != len(self.nodes) - 1:
            return False
        # A standby's state: "streaming" (Patroni 3.1 on), or "running".
        if any(m["state"] not in ("running", "streaming") or m.get("timeline") != leader.get("timeline")
               for m in others):
            return False
        if self.synchronous and any(m["role"] != "sync_standby" for m in others):
            return False
        if get(self.nodes[leader["name"]]["api"] + "/primary")[0] != 200:
            return False
        try:
            conn = psycopg2.connect(**self.dsn(leader["name"]))
        except psycopg2.Error:
            return False
        try:
            with conn.cursor() as cr:
                cr.execute("SELECT application_name, sync_state FROM pg_stat_replication WHERE state = 'streaming'")
                streaming = dict(cr.fetchall())
        except psycopg2.Error:
            return False
        finally:
            conn.close()
        return all(m["name"] in streaming and (not self.synchronous or streaming[m["name"]] == "sync")
                   for m in others)

    def wait_moved(self, leader, limit):
        """Whether another node than LEADER is the leader within LIMIT seconds."""
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if (self.leader() or {}).get("name") not in (None, leader):
                return True
            time.sleep(0.25)
        return False

    def wait_healthy(self, limit=HEALTHY_S):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            if self.healthy():
                return True
            time.sleep(0.5)
        return False

    def patronictl(self, *args):
        conf = self.info["nodes"][0]["conf"]
        out = subprocess.run(["runuser", "-u", self.info["user"], "--", "env", "-C", self.info["home"],
                              f"HOME={self.info['home']}", self.info["patronictl"], "-c", conf, *args],
                             capture_output=True, text=True, timeout=120)
        if out.returncode:
            raise RuntimeError(f"patronictl {' '.join(args)}: {out.stdout[-500:]} {out.stderr[-500:]}")
        return out.stdout

    def set_mode(self, synchronous):
        self.patronictl("edit-config", "--force", "-q", "-s", f"synchronous_mode={str(synchronous).lower()}",
                        "-s", f"synchronous_mode_strict={str(synchronous).lower()}",
                        "-p", f"synchronous_commit={'remote_apply' if synchronous else 'local'}")
        self.synchronous = synchronous

    def postgres_processes(self, node):
        """The postmaster of NODE and its children, the postmaster first."""
        pid = self.postmaster_pid(node)
        if pathlib.Path(f"/proc/{pid}/exe").resolve().name != "postgres":
            raise RuntimeError(f"{pid} of {node}'s postmaster.pid is no postgres")
        children = []
        for stat in pathlib.Path("/proc").glob("[0-9]*/stat"):
            try:
                fields = stat.read_text().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                children.append(int(stat.parent.name))
        return [pid, *children]

    def signal_group(self, name, signum):
        """SIGNUM to the process group of NAME (a node's Patroni, etcd, HAProxy, nginx)."""
        part = self.parts[name]
        if part["group"] is not None:
            part["group"]._signal_group(signum)
        elif not select.select([part["pidfd"]], [], [], 0)[0]:  # its leader lives: the group id is its
            os.killpg(part["pid"], signum)

    def freeze(self, node, seconds, patroni):
        """SIGSTOP to NODE's postmaster and its children (and to its Patroni
        if PATRONI) for SECONDS, then SIGCONT: a machine that hangs, or a
        PostgreSQL stuck on its disk, and then goes on."""
        stopped = []
        try:
            if patroni:
                self.signal_group(node, signal.SIGSTOP)
            # The postmaster first: it starts no child once stopped.
            for pid in self.postgres_processes(node):
                try:
                    os.kill(pid, signal.SIGSTOP)
                    stopped.append(pid)
                except ProcessLookupError:
                    pass
            time.sleep(seconds)
        finally:
            for pid in reversed(stopped):
                try:
                    os.kill(pid, signal.SIGCONT)
                except ProcessLookupError:
                    pass
            if patroni:
                self.signal_group(node, signal.SIGCONT)

    def nginx_master(self):
        return int((pathlib.Path(self.info["home"]) / "nginx" / "nginx.pid").read_text().split()[0])

    def postmaster_pid(self, node):
        text = (pathlib.Path(self.nodes[node]["data_dir"]) / "postmaster.pid").read_text()
        return int(text.split()[0])

    def kill_postmaster(self, node):
        pid = self.postmaster_pid(node)
        fd = os.pidfd_open(pid)
        try:
            if not pathlib.Path(f"/proc/{pid}/exe").resolve().name == "postgres":
                raise RuntimeError(f"{pid} of {node}'s postmaster.pid is no postgres")
            signal.pidfd_send_signal(fd, signal.SIGKILL)
        finally:
            os.close(fd)

    def stop(self, name, kill):
        """Stops the group of NAME (a node's Patroni, or etcd): KILL at once
        (KILL) or TERM first, as a service manager stops it."""
        part = self.parts[name]
        if part["group"] is not None:
            part["group"].stop(grace=0 if kill else 30)
        else:
            # the harness reaps this group's leader: its group id is the group's
            # only while the pidfd says the leader lives.
            if kill and not select.select([part["pidfd"]], [], [], 0)[0]:
                os.killpg(part["pid"], signal.SIGKILL)
            stop_foreign_group(part["pid"], part["pidfd"], grace=30)
            os.close(part["pidfd"])
            part["pidfd"] = None

    def start(self, name):
        part = self.parts[name]
        with open(part["log"], "ab") as log:
            part["group"] = Group(part["argv"], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        part["pid"] = part["group"].pid

    def kill_node(self, node):
        """Patroni and its PostgreSQL killed at once, as when the machine dies."""
        pid = self.postmaster_pid(node)
        self.stop(node, kill=True)
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass

    def switchover(self, leader):
        candidate = next(n for n in self.nodes if n != leader)
        self.patronictl("switchover", "--leader", leader, "--candidate", candidate, "--force")

    def dsn(self, node=None):
        """Straight to NODE, or through HAProxy's read-write port, as the
        superuser (the nodes' pg_hba lets Odoo's role in from HAProxy only)."""
        port = self.info["haproxy"]["rw_port"] if node is None else self.nodes[node]["pg_port"]
        return dict(host="127.0.0.1", port=port, user=self.info["superuser"],
                    password=self.info["superuser_password"], dbname="postgres", connect_timeout=1)


def answer(conn, limit):
    """Waits for the asynchronous connection CONN's answer (its connection,
    or its query's) for LIMIT seconds; False if none came, CONN then closed:
    a cancel would end a commit's wait for its standby, and the commit would
    stand, acknowledged."""
    deadline = time.monotonic() + limit
    while True:
        state = conn.poll()
        if state == psycopg2.extensions.POLL_OK:
            return True
        left = deadline - time.monotonic()
        if left <= 0:
            conn.close()
            return False
        fd = conn.fileno()
        select.select([fd] if state == psycopg2.extensions.POLL_READ else [],
                      [fd] if state == psycopg2.extensions.POLL_WRITE else [], [], left)


class Watch:
    """The monitor (Patroni's leader, four times a second) and the probes,
    until STOP: twice a second a write straight to each node, on a
    connection held open until it breaks (a client that kept its connection
    to the old primary across the promotion), and one through HAProxy's
    read-write port, held the same way. A probe's write counts only once
    acknowledged within PROBE_S."""

    def __init__(self, database):
        self.database = database
        self.seen, self.writes, self.hung = [], [], []
        self.done = threading.Event()
        self.ports = {n["pg_port"]: name for name, n in database.nodes.items()}
        self.threads = [threading.Thread(target=self.monitor, daemon=True)]
        self.threads += [threading.Thread(target=self.probe, args=(node,), daemon=True)
                         for node in [*database.nodes, None]]

    def start(self):
        conn = psycopg2.connect(**self.database.dsn(self.database.leader()["name"]))
        with conn, conn.cursor() as cr:
            cr.execute("CREATE TABLE IF NOT EXISTS vq_ha_probe (node text, at timestamptz DEFAULT now())")
        conn.close()
        for t in self.threads:
            t.start()

    def stop(self):
        self.done.set()
        for t in self.threads:
            t.join()

    def monitor(self):
        while not self.done.wait(0.25):
            found = self.database.cluster()
            leader = next((m for m in (found or {}).get("members", []) if m["role"] == "leader"), None)
            self.seen.append(checks.Seen(time.time(), leader and leader["name"], leader and leader.get("timeline")))

    def probe(self, node):
        """NODE's probe (None: through HAProxy)."""
        conn = None
        while not self.done.wait(0.5):
            try:
                if conn is None or conn.closed:
                    conn = psycopg2.connect(**self.database.dsn(node), async_=1)
                    if not answer(conn, PROBE_S):
                        continue
                with conn.cursor() as cr:
                    sent = time.time()
                    cr.execute("INSERT INTO vq_ha_probe (node) VALUES (%s) RETURNING inet_server_port(),"
                               " substr(pg_walfile_name(pg_current_wal_lsn()), 1, 8)", [node or "haproxy"])
                    if not answer(conn, PROBE_S):
                        self.hung.append((sent, node or "haproxy"))
                        continue
                    port, timeline = cr.fetchone()
                self.writes.append(checks.Write(time.time(), self.ports.get(port, str(port)), int(timeline, 16)))
            except psycopg2.Error:
                if conn is not None:
                    conn.close()  # a standby (read-only), or a node going away: open another next time
        if conn is not None:
            conn.close()


class Journaling:
    """A ModelClient whose creates say which numbers they gave: a single
    create is the form's save, answered with the record's number; a batch is
    read back. The journal takes every number received; ATTEMPTS every create
    sent, with its outcome."""

    def __init__(self, model, journal, attempts):
        self.model, self.journal, self.attempts = model, journal, attempts
        # JSON-2 binds arguments by name: web_save's, as the tree names them.
        self.save_names = web_save_params(pathlib.Path(os.environ["ODOO_SRC"])) if model.json2 else ()

    def call(self, method, *args, **kwargs):
        if self.model.json2:
            return self.model._json2(method, **kwargs)
        return self.model._xmlrpc(method, *args)

    def save(self, vals, fields):
        """Odoo's form save of a new record of VALS: its rows, with FIELDS."""
        return self.call("web_save", [], vals, fields, ids=[], **dict(zip(self.save_names, (vals, fields))))

    def create(self, vals):
        sent = time.time()
        try:
            ids, received = self.send(vals)
        except BaseException:
            self.attempts.append(checks.Attempt(sent, time.time(), False))
            raise
        done = time.time()
        self.attempts.append(checks.Attempt(sent, done, True))
        if received is None:
            received = self.read_back(ids)
        self.journal.extend(checks.Received(done, name, number) for name, number in received)
        return ids

    def send(self, vals):
        """The ids of the records made, and their (name, number) where the answer tells."""
        try:
            if isinstance(vals, dict):
                rows = self.save(vals, {"number": {}})
                return [r["id"] for r in rows], [(vals["name"], rows[0]["number"])]
            return self.model.create(vals), None
        except chaos_run.LostReply as lost:
            # Odoo's answer when it cannot reach the database that the request
            # names, given before any route ran: nothing was created.
            if "No database is selected" in str(lost):
                raise Fault(f"{NO_DATABASE}: {lost}") from lost
            raise

    def read_back(self, ids):
        """The numbers of IDS, read (on 19.0, from the standby); none if
        the read fails: the create stands, its numbers stay out of the journal."""
        for _ in range(5):
            try:
                rows = self.model.search_read([("id", "in", ids)], ["name", "number"])
                if len(rows) == len(ids):
                    return [(r["name"], r["number"]) for r in rows]
            except (Fault, *chaos_run.LOST):
                pass
            time.sleep(0.2)
        return []

    def search_read(self, domain, fields):
        return self.model.search_read(domain, fields)


def standby_reads(db, login, secret, urls, database, count=20, limit=10.0):
    """Where Odoo sends read-only requests to the standby (19.0): COUNT bill
    types, each made through the first server and at once looked up by its
    number (name_search) through the second. (how many were found at once,
    the seconds the others took to show, the Odoo connections that the
    standby holds)."""
    series = os.environ["ODOO_SERIES"]
    writer, reader = (Journaling(ModelClient(url, db, MODEL, login, secret, series, chaos_run.CALL_TIMEOUT), [], [])
                      for url in urls[:2])
    at_once, lags = 0, []
    for i in range(count):
        name = f"ha-read-{secrets.token_hex(3)}-{i}"
        ids, received = writer.send({"name": name})
        number = received[0][1]
        start, first = time.monotonic(), True
        while True:
            found = reader.call("name_search", number, name=number, limit=5)
            if any(pair[0] == ids[0] for pair in found):
                break
            first = False
            if time.monotonic() - start > limit:
                lags.append(None)
                break
            time.sleep(0.005)
        if first:
            at_once += 1
        elif lags[-1:] != [None]:
            lags.append(time.monotonic() - start)
    standby = next(n for n in database.nodes if n != database.leader()["name"])
    conn = psycopg2.connect(**{**database.dsn(standby), "dbname": db})
    try:
        with conn.cursor() as cr:
            cr.execute("SELECT count(*) FROM pg_stat_activity WHERE datname = %s AND pid <> pg_backend_pid()", [db])
            held = cr.fetchone()[0]
    finally:
        conn.close()
    return at_once, lags, held


def strike(fault, database, servers, rng, record):
    """FAULT once; what it struck, for the checks."""
    now = time.time()
    if fault == "kill":
        what = servers.kill_worker(rng)
        if what is None:
            raise RuntimeError("no worker to kill")
        n, pid, when = what
        record["killed"].setdefault(n, []).append(pid)
        record["kills"] += 1
        return chaos_checks.Struck("kill", when, when, 0)
    if fault == "server":
        n = record["restarts"] % len(servers.urls)
        record["events"].append((now, "stop"))
        members, stopped = servers.restart_server(n, rng.uniform(1.0, 3.0))
        record["stops"].setdefault(n, []).append((now, time.time(), members))
        record["servers"] += 1
        record["restarts"] += 1
        # Through nginx the clients never see which server answers: as far as
        # a lost reply goes, every server is "server 0".
        return chaos_checks.Struck("server", now, stopped, 0, until=time.time())
    if fault == "nginx":
        # A reload (new workers, the old ones finishing their requests), then
        # a stop (TERM: nginx's fast shutdown cuts the requests in flight)
        # and a start, as a service manager restarts it.
        os.kill(database.nginx_master(), signal.SIGHUP)
        time.sleep(2)
        database.stop("nginx", kill=False)
        stopped = time.time()
        time.sleep(1)
        database.start("nginx")
        servers_back = time.monotonic() + 30
        while get(os.environ["ODOO_URL"] + "/web/login")[0] == 0 and time.monotonic() < servers_back:
            time.sleep(0.1)
        return chaos_checks.Struck("server", now, stopped, 0, until=time.time())
    leader = database.leader()["name"]
    standby = next(n for n in database.nodes if n != leader)
    if fault == "postmaster":
        database.kill_postmaster(leader)
    elif fault == "freeze":
        database.freeze(leader, FREEZE_S, patroni=False)
    elif fault == "freeze-node":
        database.freeze(leader, FREEZE_NODE_S, patroni=True)
    elif fault == "patroni":
        # Patroni alone, as when it crashes: its PostgreSQL goes on as a
        # primary; a service manager starts Patroni again, which demotes it.
        database.stop(leader, kill=True)
        database.wait_moved(leader, database.info["ttl"] + database.info["loop_wait"] + 30)
        time.sleep(PATRONI_DOWN_S)
        database.start(leader)
    elif fault == "haproxy":
        database.stop("haproxy", kill=True)
        time.sleep(HAPROXY_DOWN_S)
        database.start("haproxy")
    elif fault == "standby":
        # With strict synchronous mode the primary takes no commit until its
        # standby is back: the writes wait, none is acknowledged alone.
        database.kill_node(standby)
        time.sleep(STANDBY_DOWN_S)
        database.start(standby)
    elif fault == "switchover":
        database.switchover(leader)
    elif fault == "node":
        database.kill_node(leader)
        # The machine comes back once the other node has taken over (or its
        # leader key has expired), as a node rebooted would.
        database.wait_moved(leader, database.info["ttl"] + database.info["loop_wait"] + 30)
        database.start(leader)
    elif fault == "etcd":
        database.stop("etcd", kill=False)
        time.sleep(ETCD_DOWN_S)
        record["etcd"].append((now, time.time()))
        database.start("etcd")
    if fault in MOVES:
        record["moves"].append((now, fault, leader))
        # Whether and when it moved is judged from the monitor's sightings;
        # here the run only waits for it before it waits for the stack.
        database.wait_moved(leader, database.info["ttl"] + database.info["loop_wait"] + 30)
    record["events"].append((now, EVENT[fault]))  # what the servers' log entries are judged against
    return chaos_checks.Struck(KIND[fault], now, time.time())


def inject(plan, database, servers, stats, total, rng, gate, record, done):
    """The faults one after another: each once the stack is whole and the
    run has made its share of the records before it; then the clients may
    make the next share (GATE: the faults done)."""
    for i, fault in enumerate(plan):
        if not database.wait_healthy():
            record["failed"].append(f"{fault}: the stack was not whole again within {HEALTHY_S} s")
        while stats.progress() < total * (i + 0.5) / (len(plan) + 1):
            if done.wait(0.05):
                record["failed"].append(f"{fault}: the clients were done before its moment")
                return
        with stats.lock:
            record["in_flight"].setdefault(fault, []).append(stats.in_flight)
        start = time.time()
        try:
            struck = strike(fault, database, servers, rng, record)
            if fault in DB_FAULTS:
                healthy = database.wait_healthy()
                struck = chaos_checks.Struck(struck.kind, struck.start, time.time())
                if not healthy:
                    record["failed"].append(f"{fault}: the stack was not whole again within {HEALTHY_S} s")
            record["struck"].append(struck)
            record["faults"].append((start, fault, struck.end))
        except Exception as e:  # noqa: BLE001 - a fault that did not happen fails the run
            record["failed"].append(f"{fault}: {e}")
        print(f"ha: {fault} ({stats.progress()} made, {record['in_flight'][fault][-1]} in flight, "
              f"{time.time() - start:.1f} s to recover)", flush=True)
        gate.set(i + 1)
    gate.set(len(plan) + 1)


class Gate:
    """How many faults are done, for the clients' shares; and the spells in
    which no client wanted to write (IDLE: each held here or through with
    its plan), which are no outage."""

    def __init__(self, clients):
        self.value, self.cond = 0, threading.Condition()
        self.clients, self.resting, self.since, self.idle = clients, 0, None, []

    def set(self, value):
        with self.cond:
            self.value = value
            self.cond.notify_all()

    def _rest(self, change):
        self.resting += change
        if self.resting == self.clients and self.since is None:
            self.since = time.time()
        elif self.resting < self.clients and self.since is not None:
            self.idle.append((self.since, time.time()))
            self.since = None

    def wait_share(self, stats, total, parts, stop):
        with self.cond:
            held = False
            while not stop.is_set() and stats.progress() >= total * (self.value + 1) / parts and self.value < parts - 1:
                if not held:
                    held = True
                    self._rest(1)
                self.cond.wait(0.1)
            if held:
                self._rest(-1)

    def through(self):
        """A client is done with its plan."""
        with self.cond:
            self._rest(1)


def run(db, users, database, servers, mode, args):
    rng = random.Random(args.seed)
    plan = args.plan.split(",")
    tag = f"ha-{mode}-{secrets.token_hex(3)}"
    stats, journal, attempts = Stats(), [], []
    share = -(-args.records // args.clients)
    total = share * args.clients
    offsets = [os.path.getsize(p) for p in servers.logs]
    record = {"kills": 0, "servers": 0, "restarts": 0, "failed": [], "in_flight": {}, "events": [], "killed": {},
              "stops": {}, "struck": [], "faults": [], "moves": [], "etcd": [], "excused": {}}
    bound = {**chaos_checks.LOSS_BOUND, **LOSS_BOUND}
    stats.loss_budget = sum(bound[KIND.get(f, f)][1] * (args.clients if bound[KIND.get(f, f)][0] else 1)
                            for f in plan)
    at_start = {n: [p.pid for p in servers.workers(n)] for n in range(len(servers.urls))}
    watch = Watch(database)
    watch.start()
    gate, done = Gate(args.clients), threading.Event()
    start = time.monotonic()
    deadline = start + args.deadline
    injector = threading.Thread(target=inject, args=(plan, database, servers, stats, total, rng, gate, record, done),
                                daemon=True)
    injector.start()
    url = os.environ["ODOO_URL"]

    def work(c, login, password):
        client = chaos_run.Client(c, [url], db, login, password, stats, deadline)
        client.clients = [Journaling(client.clients[0], journal, attempts)]
        try:
            for vals in load.plan(c, share, tag):
                gate.wait_share(stats, total, len(plan) + 1, chaos_run.STOP)
                if time.monotonic() > deadline or chaos_run.STOP.is_set():
                    return
                client.create(vals)
        finally:
            gate.through()

    try:
        with concurrent.futures.ThreadPoolExecutor(args.clients) as pool:
            futures = [pool.submit(work, c, login, password)
                       for c, (login, password) in enumerate(list(users.items())[:args.clients])]
            try:
                for f in futures:
                    f.result()
            except BaseException:
                chaos_run.STOP.set()
                raise
    finally:
        done.set()
        if not chaos_run.STOP.is_set():
            injector.join()
        watch.stop()
    elapsed = time.monotonic() - start
    # What the monitor and the probes saw, beside the stack's logs, for a look afterwards.
    (pathlib.Path(database.info["etcd"]["log"]).parent / f"probes-{mode}.log").write_text(json.dumps(
        {"faults": record["faults"], "seen": [vars(s) for s in watch.seen], "writes": [vars(w) for w in watch.writes],
         "hung": watch.hung}))

    problems = list(record["failed"]) + stats.hard_errors[:20]
    rows = chaos_run.db_rows(db, f"{tag} ")
    planned = sum(len(vals) for c in range(args.clients) for vals in load.plan(c, share, tag))
    counts, found, duplicated = chaos_checks.account(stats.confirmed, stats.in_doubt, stats.unresolved, rows, planned)
    lost = [n for n in stats.confirmed if n not in {name for name, _ in rows}]
    again = checks.reissued(journal, rows)
    if mode == "synchronous":
        problems += found
        if again:
            problems.append(f"{len(again)} numbers reissued: {sorted(again.items())[:5]}")
    else:
        # What asynchronous replication may lose is reported; the rest of the checks hold.
        problems += [p for p in found if "records seen created are not" not in p and "given numbers not kept" not in p]
        for name in lost[:20]:
            print(f"ha ({mode}): lost: {name!r}, confirmed to its client, not on the promoted node", flush=True)
        for number, names in sorted(again.items())[:20]:
            print(f"ha ({mode}): reissued: {number} to {' then '.join(map(repr, names))}", flush=True)
    problems += [f"  {n}: " + " | ".join(stats.history.get(n, [])) for n in duplicated[:3]]
    for fault in plan:
        if not any(record["in_flight"].get(fault, [])):
            problems.append(f"every {fault} struck with no create in flight: {record['in_flight'].get(fault)}")

    delays, late = checks.failover_delays(record["moves"], watch.seen,
                                             database.info["ttl"] + database.info["loop_wait"] + EXPIRY_S)
    problems += late
    stale = checks.stale_writes(watch.writes, watch.seen)
    unfenced = [(start, end) for start, fault, end in record["faults"] if fault in UNFENCED]
    if mode == "asynchronous":
        # Without a watchdog an old primary that outlived its lock takes what
        # a client past HAProxy sends it: shown, with the setting that fences it.
        shown = [w for w in stale if any(start <= w.at <= end for start, end in unfenced)]
        stale = [w for w in stale if w not in shown]
        if shown:
            print(f"ha ({mode}): {len(shown)} writes taken by an old primary past its lock, without a watchdog "
                  f"(fenced by Patroni's watchdog: mode: required, /dev/watchdog), by "
                  + ", ".join(f"{fault} at {start - time.time() + elapsed:.0f} s: "
                              f"{sum(start <= w.at <= end for w in shown)}"
                              for start, fault, end in record["faults"] if fault in UNFENCED)
                  + f"; the first: {shown[:3]}", flush=True)
    if stale:
        problems.append(f"{len(stale)} writes taken by an old primary after a promotion: {stale[:5]}")
    # Each fault's spell ends where the next one strikes.
    nexts = [f[0] for f in record["faults"][1:]] + [None]
    outages = {f"{fault} at {at - time.time() + elapsed:.0f} s": checks.write_outage(at, end, attempts, gate.idle,
                                                                                        stop)
               for (at, fault, end), stop in zip(record["faults"], nexts)}
    # The same at the database, from the probes' writes straight to the
    # nodes: between two faults the clients may all be through with their
    # share and waiting, and a spell with nobody writing shows nothing.
    probed = [checks.Attempt(w.at, w.at, True) for w in watch.writes]
    db_outages = {f"{fault} at {at - time.time() + elapsed:.0f} s": checks.write_outage(at, end, probed, (), stop)
                  for (at, fault, end), stop in zip(record["faults"], nexts) if fault in DB_FAULTS}
    # With etcd away, the primary cannot renew its leader key: how long it
    # still took writes, as the probes saw.
    demoted = [max((w.at for w in watch.writes if stopped <= w.at <= back), default=stopped) - stopped
               for stopped, back in record["etcd"]]
    if any(v is None for v in outages.values()):
        problems.append(f"no create succeeded after a fault: {outages}")

    listed = time.time()
    at_end = {n: [p.pid for p in servers.workers(n)] for n in range(len(servers.urls))}
    problems += chaos_run.check_servers([url], db, users, tag)
    for n, (path, offset) in enumerate(zip(servers.logs, offsets)):
        with open(path, errors="replace") as log:
            log.seek(offset)
            text = log.read()
        named, unexplained = chaos_checks.judge_log(chaos_checks.log_entries(text), record["events"], "standard")
        for reason, count in sorted(named.items()):
            record["excused"][reason] = record["excused"].get(reason, 0) + count
        problems += [f"server log ({pathlib.Path(path).name}): {entry[:600]}" for entry in unexplained[:10]]
        born, retired = chaos_checks.log_workers(text)
        born = {pid: when for pid, when in born.items() if when <= listed}
        deaths = chaos_checks.worker_deaths(at_start[n], born, at_end[n], record["killed"].get(n, []),
                                            record["stops"].get(n, []), retired)
        if deaths:
            problems.append(f"server {n + 1}: {len(deaths)} HTTP workers ended that no fault of the run's ended: "
                            f"{deaths[:10]}")
    saved = chaos_checks.LOSS_BOUND.copy()
    chaos_checks.LOSS_BOUND.update(LOSS_BOUND)
    try:
        _explained, strays = chaos_checks.judge_losses(stats.losses, record["struck"])
    finally:
        chaos_checks.LOSS_BOUND.clear()
        chaos_checks.LOSS_BOUND.update(saved)
    if strays:
        problems.append(f"{len(strays)} lost replies that no fault explains (of {len(stats.losses)}): "
                        + "; ".join(chaos_run.describe_loss(loss, record["struck"], time.time() - elapsed)
                                    for loss in strays[:5]))
    known = [v for v in [*outages.values(), *db_outages.values()] if v is not None]
    summary = {"mode": mode, "clients": args.clients, **counts, "lost": len(lost), "reissued": len(again),
               "in_doubt": len(stats.in_doubt), "failovers": len(delays), "outage": max(known, default=0.0),
               "kills": record["kills"], "servers": record["servers"], "seconds": elapsed,
               "outages": outages, "db_outages": db_outages, "delays": delays, "demoted": demoted,
               "excused": record["excused"],
               "hung": len(watch.hung),
               "primaries": " -> ".join([next((s.leader for s in watch.seen if s.leader), "?")]
                                        + [f"{new} at {at - time.time() + elapsed:.1f} s"
                                           for at, _old, new in checks.promotions(watch.seen)]), "errors": len(stats.errors), "retries": stats.retries}
    return summary, problems


def settled(database):
    """Whether the cluster is whole once the faults are over, without a hand:
    its standby streaming (in synchronous mode named the synchronous one, as
    Patroni's sync key and PostgreSQL say), and a switchover to it accepted
    and made. [problems]"""
    if not database.wait_healthy():
        return [f"after the faults: the cluster was not whole within {HEALTHY_S} s: {database.cluster()}"]
    leader = database.leader()["name"]
    try:
        database.switchover(leader)
    except RuntimeError as e:
        return [f"after the faults: a switchover was refused: {e}"]
    if not database.wait_moved(leader, 60):
        return [f"after the faults: a switchover from {leader} was accepted, and no other node took over"]
    if not database.wait_healthy():
        return [f"after the switchover: the cluster was not whole within {HEALTHY_S} s: {database.cluster()}"]
    print(f"ha: after the faults, the standby named and a switchover from {leader} made", flush=True)
    return []


def line(s):
    numbers, doubts = common.outcome(s)
    return common.result_line(f"ha ({s['mode']})", s, "nginx and 2 servers", numbers + [
        f"{s['reissued']} reissued", *doubts, f"{s['failovers']} failovers (longest write outage {s['outage']:.1f} s)",
        f"{s['kills']} worker kills", f"{s['servers']} server restarts"])


def run_modes(argv):
    p = common.arguments("ha-chaos", __doc__, 1500, "seconds for each mode", records_help="in each mode")
    p.add_argument("--modes", default="synchronous,asynchronous")
    p.add_argument("--plan", default=PLAN, help="the faults, in order (all: each of them): "
                   + ", ".join(OTHER_FAULTS + DB_FAULTS))
    args = p.parse_args(argv)
    if args.plan == "all":
        args.plan = ALL
    unknown = set(args.plan.split(",")) - {*OTHER_FAULTS, *DB_FAULTS}
    if unknown:
        p.error(f"unknown faults in --plan: {', '.join(sorted(unknown))}")
    common.seeded(args, "ha", "the choices of worker and pause")
    info = json.loads(pathlib.Path(os.environ["HA_STACK"]).read_text())
    password = dict(w.split("=", 1) for w in pathlib.Path(os.environ["ODOO_DSN_FILE"]).read_text().split())["password"]
    database = Database(info, password)
    users, servers = common.clients_and_servers(args)
    failed, results = False, []
    for mode in args.modes.split(","):
        if (mode == "synchronous") != database.synchronous:
            database.set_mode(mode == "synchronous")
            if not database.wait_healthy():
                print(f"problem ({mode}): the stack was not whole within {HEALTHY_S} s of the switch")
                failed = True
        if info["replica_reads"]:
            login, secret = list(users.items())[-1]
            at_once, lags, held = standby_reads(args.db, login, secret, servers.urls, database)
            late = [lag for lag in lags if lag is not None]
            print(f"ha ({mode}): reads through the standby: {at_once} of {at_once + len(lags)} bill types found "
                  f"at once by their number through the other server"
                  + (f", {len(late)} after {min(late):.3f} to {max(late):.3f} s" if late else "")
                  + (f", {len(lags) - len(late)} not within 10 s" if len(late) < len(lags) else "")
                  + f"; Odoo holds {held} connections on the standby", flush=True)
            if mode == "synchronous" and lags:
                print(f"problem ({mode}): with remote_apply, a read on the standby missed a write")
                failed = True
        print(f"ha: run with {mode} replication, plan {args.plan}", flush=True)
        summary, problems = run(args.db, users, database, servers, mode, args)
        problems += settled(database)
        for problem in problems:
            print(f"problem ({mode}): {problem}")
        failed |= bool(problems)
        results.append(summary)
        print(f"ha ({mode}): primary {summary['primaries']}", flush=True)
        print(f"ha ({mode}): failovers {', '.join(f'{k} {d:.1f} s' for k, d in summary['delays']) or '-'}; write "
              f"outages {', '.join(f'{k}: {v:.1f} s' if v is not None else f'{k}: none' for k, v in summary['outages'].items())}; "
              f"{summary['errors']} errors, {summary['retries']} retries, {summary['seconds']:.0f} s", flush=True)
        print(f"ha ({mode}): at the database (probes): write outages "
              f"{', '.join(f'{k}: {v:.1f} s' if v is not None else f'{k}: none' for k, v in summary['db_outages'].items()) or '-'}",
              flush=True)
        if summary["hung"]:
            print(f"ha ({mode}): {summary['hung']} probe writes not acknowledged within {PROBE_S} s "
                  f"(a frozen node, or a commit waiting for a standby that no longer streams from its node)", flush=True)
        if summary["excused"]:
            print(f"ha ({mode}): servers' log entries that a fault explains: "
                  + ", ".join(f"{n} by {reason}" for reason, n in sorted(summary["excused"].items())), flush=True)
        if summary["demoted"]:
            print(f"ha ({mode}): with etcd stopped, the primary took its last write after "
                  f"{', '.join(f'{d:.1f} s' for d in summary['demoted'])}", flush=True)
        print(line(summary), flush=True)
    if len(results) > 1:
        for s in results:
            print(line(s))
    sys.exit(1 if failed else 0)


def main(argv):
    common.entry(run_modes, argv, "ha")
