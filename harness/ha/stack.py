"""Odoo as a shop runs it on more than one machine, all on this one: etcd, two
PostgreSQL nodes under Patroni (a primary and a streaming standby), HAProxy in
front of them routing by Patroni's REST checks, two Odoo servers on HAProxy's
read-write port (and, from 19.0, its read-only port for read-only requests),
and nginx in front of the Odoo servers. Every part is Debian's package (but
Patroni, from the package index on Debian's Python and libraries), run as
the Odoo user on free ports of 127.0.0.1, in a process group of its own that
the run's clean-up stops; its configuration is written from the templates in
templates/ beside this file. A command then drives it (harness/ha/run.py), with what
it needs to strike each part named in a file (HA_STACK)."""
import base64
import hashlib
import http.cookiejar
import json
import os
import pathlib
import platform
import socket
import string
import subprocess
import urllib.request

from ..odoo_host import verdict
from ..odoo_host.cluster import free_port, password, pg_bindir
from ..odoo_host.debian import apt_install
from ..odoo_host.folders import write_new
from ..odoo_host.made import made_once
from ..odoo_host.python import CACHE
from ..odoo_host.report import Failed, say, tail
from ..odoo_host.serve import drive, wait_serving
from ..processes import Group, run
from ..rpc import get

# The configuration templates of the stack, and the Odoo addon that points
# Odoo's browser tests at nginx.
TEMPLATES = pathlib.Path(__file__).with_name("templates")
TEST_ADDON = pathlib.Path(__file__).with_name("test_addon") / "vq_ha_nginx"
# Debian's patroni package brings the libraries that the index's Patroni runs on.
PACKAGES = ("etcd-server", "patroni", "haproxy", "nginx", "python3-venv")
# Patroni from the package index, not Debian 12's 3.0.2: with etcd3, 3.0.2
# writes the leader key without looking whose it is once its lease has
# expired, so that a primary whose loop hung past the TTL (its postmaster
# frozen) takes the key back from the standby promoted meanwhile; seen here:
# the promoted standby demoted and rewound onto the old timeline, and the sync
# key left naming it ("Synchronous replication key updated by someone else"
# at every loop) until synchronous_mode was turned off and on. 4.1 updates
# the key only while it still holds its name.
PATRONI = "patroni[etcd3]>=4.1.5,<4.2"
NODES = 2
READY_S = 180
TTL, LOOP_WAIT = 20, 2  # as ha/patroni.yml sets them
# The address HAProxy connects to the nodes from, the one that their pg_hba
# lets Odoo's role in from (the loopback network answers to all of 127/8).
HAPROXY_SOURCE = "127.0.0.2"
SUPERUSER = "postgres"


def patroni_bin():
    """The bin/ folder of a venv with PATRONI on Debian's Python, which sees
    Debian's packages (psycopg2, PyYAML, urllib3 ...), made once."""
    version = subprocess.run(["/usr/bin/python3", "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                             capture_output=True, text=True, check=True).stdout.strip()
    venv = CACHE / f"patroni-venv-py{version}-{platform.machine()}"
    stamp = hashlib.sha256(f"{PATRONI} {version}".encode()).hexdigest()[:16]

    def make(folder, final):
        subprocess.run(["/usr/bin/python3", "-m", "venv", "--system-site-packages", folder], check=True)
        subprocess.run([folder / "bin" / "python", "-m", "pip", "install", "-q", PATRONI], check=True)
        # The scripts name the folder they were made in.
        for made in (folder / "bin").iterdir():
            if made.is_file() and not made.is_symlink() and bytes(folder) in made.read_bytes():
                made.write_bytes(made.read_bytes().replace(bytes(folder), bytes(final)))
    made_once(venv, stamp, make)
    return venv / "bin"


class Template(string.Template):
    delimiter = "@"  # nginx's and YAML's own syntax keeps $ and braces


def fill(template, **values):
    return Template((TEMPLATES / template).read_text()).substitute(**values)


class Stack:
    """The database side (etcd, Patroni's nodes, HAProxy); it stands in for
    the run's Cluster where Odoo's configuration asks for a host and port."""

    def __init__(self, odoo, synchronous):
        self.odoo, self.folders, self.user = odoo, odoo.folders, odoo.user
        self.synchronous = synchronous
        self.password = password()  # Odoo's role's
        self.superuser_password = password()
        self.replication_password = password()
        self.pg_bin = None
        self.port = None  # HAProxy's read-write port, which Odoo takes for PostgreSQL
        self.ro_port = None
        self.etcd = None
        self.nodes = []
        self.haproxy = None

    def group(self, name, argv):
        """ARGV as the Odoo user, in WORK, its output in SAFE/NAME.log."""
        argv_file = self.folders.safe / f"{name}.argv"
        full = self.user.argv("env", "-C", str(self.folders.work), f"HOME={self.folders.work}", *argv)
        argv_file.write_bytes(b"".join(a.encode() + b"\0" for a in full))
        with open(self.folders.safe / f"{name}.log", "ab") as out:
            group = Group(full, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        return {"name": name, "pid": group.pid, "argv": str(argv_file), "log": str(self.folders.safe / f"{name}.log"),
                "group": group}

    def wait(self, what, ready, part):
        for _ in range(READY_S * 4):
            if ready():
                return
            if part["group"].wait(0.25) is not None:
                tail(part["log"], 40)
                raise Failed(f"{what} exited as it started")
        tail(part["log"], 40)
        raise Failed(f"{what} not ready within {READY_S} s")

    def start(self):
        apt_install(*PACKAGES)
        self.pg_bin = pg_bindir()
        self.patroni_bin = patroni_bin()
        self.folders.make({"pwfile": self.password + "\n"})
        work, shared = self.folders.work, self.folders.shared
        client, peer = free_port(), free_port()
        # etcd refuses to start on a 32-bit machine unless told that it may.
        unsupported = ["ETCD_UNSUPPORTED_ARCH=386"] if platform.machine() in ("i386", "i686") else []
        self.etcd = self.group("etcd", [
            *unsupported, "etcd", "--name", "vq-ha", "--data-dir", f"{work}/etcd", "--logger=zap", "--log-outputs=stderr",
            "--listen-client-urls", f"http://127.0.0.1:{client}", "--advertise-client-urls", f"http://127.0.0.1:{client}",
            "--listen-peer-urls", f"http://127.0.0.1:{peer}", "--initial-advertise-peer-urls", f"http://127.0.0.1:{peer}",
            "--initial-cluster", f"vq-ha=http://127.0.0.1:{peer}", "--initial-cluster-state", "new"])
        self.etcd["port"] = client
        self.wait("etcd", lambda: b'"health":"true"' in get(f"http://127.0.0.1:{client}/health")[1], self.etcd)
        say(f"etcd on 127.0.0.1:{client}")
        for n in range(1, NODES + 1):
            name, api, pg = f"pg{n}", free_port(), free_port()
            conf = shared / f"patroni-{n}.yml"
            write_new(conf, fill("patroni.yml", name=name, api_port=api, etcd_port=client, pg_port=pg,
                                 data_dir=f"{work}/{name}", bin_dir=self.pg_bin, pgpass=f"{work}/pgpass-{name}",
                                 socket_dir=work, superuser_password=self.superuser_password,
                                 replication_password=self.replication_password,
                                 synchronous_mode="true" if self.synchronous else "false",
                                 synchronous_commit="remote_apply" if self.synchronous else "local",
                                 haproxy_source=HAPROXY_SOURCE),
                      self.user.uid)
            node = self.group(f"patroni-{n}", [str(self.patroni_bin / "patroni"), str(conf)])
            node.update(api=f"http://127.0.0.1:{api}", pg_port=pg, data_dir=f"{work}/{name}", conf=str(conf),
                        node=name)
            self.nodes.append(node)
            # The first node makes the cluster; the second copies it as a standby.
            check = "/primary" if n == 1 else "/replica"
            self.wait(f"Patroni's {name}", lambda: get(node["api"] + check)[0] == 200, node)
        if self.synchronous:
            self.wait("a synchronous standby", lambda: self.sync_standby() is not None, self.nodes[-1])
        # Odoo's own role, no superuser: it makes its databases. (Made once
        # the standby is there: in strict synchronous mode no commit is made
        # without it.)
        made = subprocess.run([f"{self.pg_bin}/psql", "-h", "127.0.0.1", "-p", str(self.nodes[0]["pg_port"]),
                               "-U", SUPERUSER, "-d", "postgres", "-XAtc",
                               f"CREATE ROLE odoo LOGIN CREATEDB PASSWORD '{self.password}'"],
                              capture_output=True, text=True, timeout=60,
                              env={**os.environ, "PGPASSWORD": self.superuser_password, "PGCONNECT_TIMEOUT": "3"})
        if made.returncode:
            raise Failed(f"Odoo's role not made: {made.stderr.strip()}")
        say(f"Patroni: {', '.join(n['node'] + ' on 127.0.0.1:' + str(n['pg_port']) for n in self.nodes)} "
            f"({'synchronous' if self.synchronous else 'asynchronous'} replication)")
        self.port, self.ro_port, self.stats_port = free_port(), free_port(), free_port()
        lines = lambda: "\n".join(f"    server {n['node']} 127.0.0.1:{n['pg_port']} maxconn 150 check port "
                                  f"{n['api'].rsplit(':', 1)[1]}" for n in self.nodes)
        conf = shared / "haproxy.cfg"
        write_new(conf, fill("haproxy.cfg", rw_port=self.port, ro_port=self.ro_port, haproxy_source=HAPROXY_SOURCE,
                             stats_port=self.stats_port,
                             primary_servers=lines(), replica_servers=lines()), self.user.uid)
        self.haproxy = self.group("haproxy", ["/usr/sbin/haproxy", "-db", "-f", str(conf)])
        self.wait("HAProxy's read-write port", lambda: self.query(self.port, "SELECT pg_is_in_recovery()") == "f",
                  self.haproxy)
        say(f"HAProxy: read-write on 127.0.0.1:{self.port}, read-only on 127.0.0.1:{self.ro_port}")
        # Odoo's role reaches a node through HAProxy only.
        for n in self.nodes:
            if self.query(n["pg_port"], "SELECT 1") is not None:
                raise Failed(f"{n['node']} let Odoo's role in straight, past HAProxy: see its pg_hba")
        say(f"pg_hba: Odoo's role refused straight at each node, let in from HAProxy's {HAPROXY_SOURCE}")

    def sync_standby(self):
        status, body = get(self.nodes[0]["api"] + "/cluster")
        if status != 200:
            return None
        members = json.loads(body).get("members", [])
        return next((m["name"] for m in members if m.get("role") == "sync_standby"
                     and m.get("state") in ("running", "streaming")), None)

    def query(self, port, sql):
        """SQL's one value through PORT, or None."""
        out = subprocess.run([f"{self.pg_bin}/psql", "-h", "127.0.0.1", "-p", str(port), "-U", "odoo", "-d", "postgres",
                              "-XAtc", sql], capture_output=True, text=True, timeout=10,
                             env={**os.environ, "PGPASSWORD": self.password, "PGCONNECT_TIMEOUT": "3"})
        return out.stdout.strip() if out.returncode == 0 else None

    def dsn(self):
        return f"host=127.0.0.1 port={self.port} user=odoo password={self.password}\n"

    def describe(self):
        """What the command needs to strike each part, without the groups."""
        strip = lambda part: {k: v for k, v in part.items() if k != "group"}
        return {"mode": "synchronous" if self.synchronous else "asynchronous", "ttl": TTL, "loop_wait": LOOP_WAIT,
                "superuser": SUPERUSER, "superuser_password": self.superuser_password,
                "etcd": strip(self.etcd), "nodes": [strip(n) for n in self.nodes],
                "haproxy": {**strip(self.haproxy), "rw_port": self.port, "ro_port": self.ro_port,
                            "stats": f"http://127.0.0.1:{self.stats_port}/"},
                "pg_bin": str(self.pg_bin), "patronictl": str(self.patroni_bin / "patronictl"),
                "user": self.user.name, "home": str(self.folders.work)}


def replica_reads(major):
    """Whether the stack sends Odoo MAJOR's read-only requests to the standby."""
    return major >= 19


def odoo_options(odoo, stack):
    """Odoo's configuration as the harness writes it, with what more than one
    server needs: the forwarded headers trusted, and from 19.0 the read-only
    requests sent to the standby. Not on 18.0, as the README advises: there
    a replica makes nearly every request reload the registry."""
    text = odoo.conf.read_text()
    text += "proxy_mode = True\n"
    if replica_reads(odoo.major):
        text += f"db_replica_host = 127.0.0.1\ndb_replica_port = {stack.ro_port}\n"
    odoo.conf.unlink()
    write_new(odoo.conf, text, odoo.user.uid)


def start_nginx(stack, servers, name="nginx", port=None):
    prefix = stack.folders.work / name
    conf = stack.folders.shared / f"{name}.conf"
    port = port or free_port()
    write_new(conf, fill("nginx.conf", prefix=prefix, port=port,
                         http_servers="\n".join(f"        server 127.0.0.1:{s['http']} max_fails=3 fail_timeout=5s;"
                                                 for s in servers),
                         chat_servers="\n".join(f"        server 127.0.0.1:{s['gevent']} max_fails=3 fail_timeout=5s;"
                                                 for s in servers)),
              stack.user.uid)
    run(stack.user.argv("mkdir", "-p", str(prefix)), 30)
    nginx = stack.group(name, ["/usr/sbin/nginx", "-p", str(prefix), "-e", "stderr", "-c", str(conf)])
    return nginx, f"http://127.0.0.1:{port}"


def tours(odoo, stack, paths):
    """The addon's tests, its browser tours included, as `python3 -m harness test`
    runs them in its first layout, on a database through HAProxy, with the
    browser sent to nginx in front of the test server (vq_ha_nginx, loaded
    server-wide, points Odoo's browser tests there); fails unless they pass
    and the web client's websocket opened through nginx."""
    apt_install("chromium", "fonts-wqy-microhei")
    port = free_port()
    url = f"http://127.0.0.1:{port}"
    module = TEST_ADDON

    def fill_module(folder):
        (folder / "vq_ha_nginx").mkdir()
        for f in module.iterdir():
            if f.suffix == ".py":
                (folder / "vq_ha_nginx" / f.name).write_text(Template(f.read_text()).substitute(url=url))
    odoo.write_config(paths + [odoo.folders.publish("nginx-tests.", fill_module)])
    odoo_options(odoo, stack)
    odoo.check_python()
    # The test server listens on the configuration's HTTP port, the websocket too.
    nginx, _ = start_nginx(stack, [{"http": odoo.http_port, "gevent": odoo.http_port}], name="nginx-tours", port=port)
    db, log = "vq_ha_tours", "tours.log"
    odoo.new_database(db)
    load = "base,rpc,web" if odoo.major >= 19 else "base,web"
    say(f"{odoo.title}: the addon's tests with its browser tours through nginx at {url}")
    # One process, as Odoo's test runner needs (a prefork master serves no
    # request while it runs the tests).
    status = odoo.run(log, "-d", db, "-i", "vq_base_data", "--test-enable", "--test-tags", "/vq_base_data",
                      "--load", f"{load},vq_ha_nginx", "--workers", "0", "--stop-after-init", "--log-level=test")
    summary = verdict.tests_verdict(odoo, log, status, db, failure=f"{odoo.title}: the tests through nginx failed")
    nginx["group"].stop()
    access = odoo.folders.safe / "nginx-tours-access.log"
    odoo.folders.take("nginx-tours/access.log", access)
    lines = access.read_text(errors="replace").splitlines() if access.exists() else []
    pages = sum(1 for line in lines if '"GET /odoo' in line or '"GET /web' in line)
    say(f"{odoo.title} through nginx: {summary}; {pages} pages, {len(lines)} requests, "
        f"{websocket_verdict(lines, odoo.major)}")


def websocket_verdict(lines, major):
    """What nginx's access LINES of a browser run say of the web client's
    websocket; fails unless it opened through nginx every time, or, before
    19.0, where Odoo refuses websockets while its tests run (503, "Websocket
    is disabled in test mode"), was refused that way every time: the
    servers' websocket is then shown through nginx by `websocket_handshake`."""
    asked = [line for line in lines if '"GET /websocket' in line]
    opened = [line for line in asked if '" 101 ' in line]
    refused = [line for line in asked if '" 101 ' not in line]
    if major < 19 and asked and all('" 503 ' in line for line in refused):
        return (f"the websocket opened {len(opened)} times through it, refused {len(refused)} times by Odoo "
                f"{major}.0's test mode")
    if not opened or refused:
        raise Failed(f"the web client's websocket through nginx: {len(opened)} opened, {len(refused)} refused "
                     f"({refused[:3]})")
    return f"the websocket opened {len(opened)} times through it"


def session_cookie(url, db):
    """The Cookie header of a session on DB, as a visit to its login page through URL gives."""
    jar = http.cookiejar.CookieJar()
    urllib.request.build_opener(urllib.request.HTTPCookieProcessor(jar)).open(
        f"{url}/web/login?db={db}", timeout=30).close()
    return "; ".join(f"{c.name}={c.value}" for c in jar)


def websocket_handshake(url, cookie="", timeout=10):
    """A websocket opened at URL's /websocket as the web client opens it (with
    its session's COOKIE, which names the database), then closed; fails unless
    the answer is 101 with the key's right accept."""
    host, port = url.split("//", 1)[1].rsplit(":", 1)
    key = base64.b64encode(os.urandom(16)).decode()
    accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
    with socket.create_connection((host, int(port)), timeout=timeout) as conn:
        request = ["GET /websocket HTTP/1.1", f"Host: {host}:{port}", f"Origin: {url}", "Upgrade: websocket",
                   "Connection: Upgrade", f"Sec-WebSocket-Key: {key}", "Sec-WebSocket-Version: 13",
                   *([f"Cookie: {cookie}"] if cookie else [])]
        conn.sendall("\r\n".join(request + ["", ""]).encode())
        head = b""
        while b"\r\n\r\n" not in head and len(head) < 65536:
            chunk = conn.recv(4096)
            if not chunk:
                break
            head += chunk
        status = head.split(b"\r\n", 1)[0].decode(errors="replace")
        headers = {k.strip().lower(): v.strip() for k, _, v in
                   (line.partition(b":") for line in head.split(b"\r\n\r\n", 1)[0].split(b"\r\n")[1:])}
        if " 101 " not in status + " ":
            raise Failed(f"a websocket through nginx at {url}: {status or 'no answer'}")
        if headers.get(b"sec-websocket-accept") != accept:
            raise Failed(f"a websocket through nginx at {url}: {status}, with a wrong Sec-WebSocket-Accept")
        # A close frame (masked, as a client's must be), code 1000.
        conn.sendall(bytes([0x88, 0x82]) + b"\0\0\0\0" + b"\x03\xe8")


def serve(odoo, extra, installs, command):
    """Returns COMMAND's exit status."""
    folders = odoo.folders
    stack = Stack(odoo, os.environ.get("ODOO_HA_MODE", "synchronous") == "synchronous")
    odoo.cluster = stack
    stack.start()
    paths = odoo.tree.addons_paths() + [folders.stage(pathlib.Path(d)) for d in extra.split(",") if d]
    if os.environ.get("ODOO_HA_TOURS") == "yes":
        tours(odoo, stack, paths)
    odoo.write_config(paths)
    odoo_options(odoo, stack)
    odoo.check_python()
    dbs = []
    for db, modules in installs:
        say(f"{odoo.title}: installing {modules} into {db} through HAProxy")
        odoo.run_or_fail(f"install-{db}.log", "-d", db, "-i", modules, "--stop-after-init", what="install failed")
        odoo.random_admin_password(db)
        dbs.append(db)
    servers = []
    for n in range(1, int(os.environ.get("ODOO_SERVERS", "2")) + 1):
        http, gevent = free_port(), free_port()
        argv = odoo.argv("--http-port", http, "--gevent-port", gevent)
        argv_file, log = folders.safe / f"server-{n}.argv", folders.safe / f"server-{n}.log"
        argv_file.write_bytes(b"".join(a.encode() + b"\0" for a in argv))
        with open(log, "ab") as out:
            group = Group(argv, stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT)
        servers.append({"group": group, "http": http, "gevent": gevent, "log": log, "argv": argv_file,
                        "url": f"http://127.0.0.1:{http}"})
    for s in servers:
        wait_serving(s["group"], f"{s['url']}/web/login?db={dbs[0]}", s["log"])
        # The websocket's process (the gevent port) starts after the workers.
        wait_serving(s["group"], f"http://127.0.0.1:{s['gevent']}/web/login?db={dbs[0]}", s["log"])
    nginx, url = start_nginx(stack, servers)
    wait_serving(nginx["group"], f"{url}/web/login?db={dbs[0]}", pathlib.Path(nginx["log"]))
    say(f"{odoo.title}: {len(servers)} servers with {odoo.workers} workers each behind nginx at {url}")
    # nginx takes turns between the servers: each one's websocket once.
    for _ in servers:
        websocket_handshake(url, session_cookie(url, dbs[0]))
    say(f"{odoo.title}: the websocket opened through nginx {len(servers)} times")
    info = {**stack.describe(), "nginx": {k: v for k, v in nginx.items() if k != "group"}, "url": url,
            "series": odoo.series, "dbs": dbs, "replica_reads": replica_reads(odoo.major)}
    described = folders.safe / "ha.json"
    described.write_text(json.dumps(info, indent=1))
    dsn = folders.safe / "dsn"
    dsn.write_text(stack.dsn())
    env = {**os.environ,
           "ODOO_URL": url, "ODOO_LOG": str(servers[0]["log"]),
           "ODOO_URLS": ",".join(s["url"] for s in servers),
           "ODOO_LOGS": ",".join(str(s["log"]) for s in servers),
           "ODOO_SERVER_ARGV": ",".join(str(s["argv"]) for s in servers),
           "ODOO_SERVER_PIDS": ",".join(str(s["group"].pid) for s in servers),
           "ODOO_PG_BIN": str(stack.pg_bin), "ODOO_DSN_FILE": str(dsn), "ODOO_WORKERS": str(odoo.workers),
           "ODOO_USER": odoo.user.name, "ODOO_HOME": str(folders.work), "ODOO_PY": odoo.py,
           "ODOO_BIN": str(odoo.tree.odoo_bin), "ODOO_CONF": str(odoo.conf), "ODOO_SRC": str(odoo.tree.src),
           "ODOO_SERIES": odoo.series, "HA_STACK": str(described)}
    return drive(command, env)
