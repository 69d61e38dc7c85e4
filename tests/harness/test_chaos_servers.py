"""The fault run's server restart, against a fake server built as Odoo's is
where it matters: a leader that a TERM ends, and a child of it that outlives
the TERM holding the listening socket. Restarted twice, as the first start (a
group of its own, reaped by another thread) and then as the run's own."""
import socket
import sys
import textwrap
import time
import urllib.request

import psutil
import pytest


from harness import processes
from harness.chaos import servers as chaos_servers

# Answers every GET with the id of the process group that serves it.
FAKE_SERVER = textwrap.dedent("""
    import http.server, os, signal, sys, time

    class Handler(http.server.BaseHTTPRequestHandler):
        def do_GET(self):
            body = str(os.getpgid(0)).encode()
            self.send_response(200)
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)

        def log_message(self, *args):
            pass

    server = http.server.HTTPServer(("127.0.0.1", int(sys.argv[1])), Handler)
    if os.fork() == 0:
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        server.serve_forever()
    else:
        server.socket.close()
        time.sleep(600)
""")


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def served_by(url):
    with urllib.request.urlopen(url, timeout=5) as reply:
        return int(reply.read())


def alive(pid):
    try:
        return psutil.Process(pid).status() != psutil.STATUS_ZOMBIE
    except psutil.NoSuchProcess:
        return False


@pytest.fixture
def fake_server(tmp_path):
    script = tmp_path / "server.py"
    script.write_text(FAKE_SERVER)
    port = free_port()
    url, log = f"http://127.0.0.1:{port}", tmp_path / "server.log"
    argv = [sys.executable, str(script), str(port)]
    with open(log, "ab") as out:
        first = processes.Group(argv, stdout=out, stderr=out)  # as the harness starts it
    try:
        deadline = time.monotonic() + 10
        while not chaos_servers.answers(url) and time.monotonic() < deadline:
            time.sleep(0.05)
        yield chaos_servers.Servers("db", [url], [str(log)], [argv], [first.pid])
    finally:
        processes.stop_all(grace=1)


def test_a_server_restarted_twice_is_the_new_one_each_time(fake_server):
    servers = fake_server
    for restart in range(2):
        old = servers.pids[0]
        members, _stopped = servers.restart_server(0, 0)
        assert sorted(members)[0] == old and len(members) == 2, members  # the leader and its child
        assert not any(alive(pid) for pid in members), f"restart {restart + 1}: the old server outlived its stop"
        assert servers.pids[0] != old and served_by(servers.urls[0]) == servers.pids[0]
