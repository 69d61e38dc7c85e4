"""The checks that decide a fault run through the replicated stack, on fake
journals, attempts, sightings of Patroni's leader and probe writes; and the
stack's configuration templates, as nginx, HAProxy and Patroni read them."""
import os
import shutil
import subprocess

import pytest


from harness.ha import checks as ha_checks, stack as ha
from harness.ha.checks import Attempt, Received, Seen, Write


@pytest.mark.parametrize("journal, rows, expected", [
    ([Received(1, "a", "BT00001"), Received(2, "b", "BT00002")], [("a", "BT00001"), ("b", "BT00002")], {}),
    # The promoted standby had not seen a's commit, nor the sequence past it.
    ([Received(1, "a", "BT00001"), Received(5, "b", "BT00001")], [("b", "BT00001")], {"BT00001": ["a", "b"]}),
    # b's number came from a read that failed: only the database shows it.
    ([Received(1, "a", "BT00001")], [("b", "BT00001")], {"BT00001": ["a", "b"]}),
    # The journal's order decides who had it first, not the order handed in.
    ([Received(5, "b", "BT00007"), Received(1, "a", "BT00007")], [], {"BT00007": ["a", "b"]}),
    # One record's number received twice (a create in doubt, looked up, read again): no reissue.
    ([Received(1, "a", "BT00003"), Received(2, "a", "BT00003")], [("a", "BT00003")], {}),
    # Lost with its number, and nobody got the number since: lost, not reissued.
    ([Received(1, "a", "BT00004")], [], {}),
    # A number nobody received: the database alone cannot reissue it.
    ([], [("a", "BT00001"), ("b", "BT00001")], {}),
], ids=["each its own", "received twice", "received, then kept by another", "journal order", "one record twice",
        "lost alone", "not in the journal"])
def test_reissued_numbers(journal, rows, expected):
    assert ha_checks.reissued(journal, rows) == expected


ATTEMPTS = [Attempt(9.0, 9.5, True),     # before the fault
            Attempt(9.8, 10.4, True),    # answered after it
            Attempt(10.5, 11.0, False),  # failed: no write
            Attempt(11.0, 16.2, True),   # the writes came back
            Attempt(12.0, 17.0, True),
            Attempt(17.0, 30.0, True)]


@pytest.mark.parametrize("start, end, expected", [
    (10.0, 12.0, 5.8),   # from 10.4 to 16.2
    (10.5, 12.0, 5.7),   # from the fault to 16.2
    (10.0, 16.5, 5.8),   # the stack whole at 16.5: up to 17.0, the longest spell still 10.4 to 16.2
    (10.0, 20.0, 13.0),  # whole at 20: the spell from 17.0 to 30.0 is within it
    (31.0, 32.0, None),  # nothing succeeded after it
], ids=["a spell after a write", "a spell from the fault", "past the first write after", "the longest spell",
        "no write after"])
def test_write_outage_is_the_longest_spell_without_a_write(start, end, expected):
    got = ha_checks.write_outage(start, end, ATTEMPTS)
    assert got == pytest.approx(expected) if expected is not None else got is None


@pytest.mark.parametrize("start, end, stop, expected", [
    (10.0, 20.0, 25.0, 8.0),   # no write from 17.0 to the next fault at 25: the spell ends there
    (10.0, 20.0, 40.0, 13.0),  # a write at 30.0 before the next fault: as without one
    (31.0, 32.0, 35.0, 4.0),   # nothing after it but the next fault
], ids=["next fault first", "write first", "only the next fault"])
def test_write_outage_ends_at_the_next_fault(start, end, stop, expected):
    assert ha_checks.write_outage(start, end, ATTEMPTS, stop=stop) == pytest.approx(expected)


@pytest.mark.parametrize("idle, expected", [
    ([], 5.8),
    ([(12.0, 15.0)], 2.8),               # the clients held back for 3 s of the spell
    ([(9.0, 11.0), (16.0, 18.0)], 5.0),  # only what overlaps the spell counts: 10.4 to 11, 16 to 16.2
], ids=["none", "within", "across its ends"])
def test_write_outage_leaves_out_the_time_nobody_wrote(idle, expected):
    assert ha_checks.write_outage(10.0, 12.0, ATTEMPTS, idle) == pytest.approx(expected)


def test_promotions_ignore_a_spell_without_leader():
    seen = [Seen(1, "pg1", 1), Seen(2, None), Seen(3, "pg1", 1), Seen(4, None), Seen(5, "pg2", 2), Seen(6, "pg2", 2)]
    assert ha_checks.promotions(list(reversed(seen))) == [(5, "pg1", "pg2")]


SEEN = [Seen(0, "pg1", 1), Seen(10.5, None), Seen(14.0, "pg2", 2), Seen(40, "pg2", 2), Seen(41, "pg1", 3),
        Seen(100, "pg1", 3)]


@pytest.mark.parametrize("faults, delays, problem", [
    ([(10.0, "postmaster", "pg1"), (39.0, "switchover", "pg2")], [("postmaster", 4.0), ("switchover", 2.0)], None),
    # The move came, but past Patroni's time.
    ([(10.0, "node", "pg1")], [("node", 4.0)], None),
    ([(2.0, "node", "pg1")], [("node", 12.0)], "pg2 took over after 12.0 s, past Patroni's 10 s"),
    # Nothing moved after it: the next fault's own move is not this one's.
    ([(50.0, "postmaster", "pg1")], [], "no other node became the primary"),
    ([(10.0, "postmaster", "pg1"), (12.0, "switchover", "pg1")], [("switchover", 2.0)],
     "postmaster of pg1's primary: no other node became the primary"),
], ids=["two moves in time", "in time", "late", "none", "the next fault's move"])
def test_failover_delays(faults, delays, problem):
    got, problems = ha_checks.failover_delays(faults, SEEN, limit=10)
    assert [kind for kind, _ in got] == [kind for kind, _ in delays]
    assert [delay for _, delay in got] == pytest.approx([delay for _, delay in delays])
    if problem is None:
        assert problems == []
    else:
        assert len(problems) == 1 and problem in problems[0], problems


@pytest.mark.parametrize("writes, seen, stale", [
    # The old primary's last write before the promotion, then only the new one's.
    ([Write(1, "pg1", 1), Write(3, "pg2", 2), Write(4, "pg2", 2)], [], []),
    # pg1 took a write on timeline 1 after pg2 had written on timeline 2.
    ([Write(1, "pg1", 1), Write(3, "pg2", 2), Write(4, "pg1", 1)], [], [Write(4, "pg1", 1)]),
    # ... or after Patroni had named pg2 the leader on timeline 2, without a probe write of pg2's.
    ([Write(1, "pg1", 1), Write(4, "pg1", 1)], [Seen(3, "pg2", 2)], [Write(4, "pg1", 1)]),
    # pg1 back as the primary after a switchover, on a later timeline still.
    ([Write(3, "pg2", 2), Write(5, "pg1", 3)], [Seen(2, "pg2", 2), Seen(4.5, "pg1", 3)], []),
    # Within the clocks' slack of the promotion: not judged.
    ([Write(3, "pg2", 2), Write(3.1, "pg1", 1)], [], []),
], ids=["in order", "after a newer write", "after a newer leader", "back on a later timeline", "within the slack"])
def test_stale_writes(writes, seen, stale):
    assert ha_checks.stale_writes(writes, seen) == stale


# The configurations as harness/ha/stack.py fills them, read by the programs that
# run them (Debian's packages, where installed).
VALUES = {
    "patroni.yml": dict(name="pg1", api_port=8008, etcd_port=2379, pg_port=5433, data_dir="/tmp/vq/pg1",
                        bin_dir="/usr/lib/postgresql/15/bin", pgpass="/tmp/vq/pgpass", socket_dir="/tmp/vq",
                        superuser_password="x", replication_password="y",
                        synchronous_mode="true", synchronous_commit="remote_apply", haproxy_source="127.0.0.2"),
    "haproxy.cfg": dict(rw_port=5000, ro_port=5001, stats_port=5002, haproxy_source="127.0.0.2",
                        primary_servers="    server pg1 127.0.0.1:5433 maxconn 150 check port 8008",
                        replica_servers="    server pg1 127.0.0.1:5433 maxconn 150 check port 8008"),
    "nginx.conf": dict(port=8080, http_servers="        server 127.0.0.1:8069 max_fails=3 fail_timeout=5s;",
                       chat_servers="        server 127.0.0.1:8072;"),
}
# Patroni's own validator refuses loopback addresses, which this one-machine
# stack is made of: its YAML is read as Patroni reads it, with Debian's PyYAML,
# and what fences an old primary is checked: strict synchronous mode, and
# Odoo's role let in from HAProxy's address alone.
PATRONI_FENCED = """
import sys, yaml
c = yaml.safe_load(open(sys.argv[1]))
dcs, hba = c["bootstrap"]["dcs"], [line.split() for line in c["postgresql"]["pg_hba"]]
odoo = [r for r in hba if r[0] == "host" and r[2] in ("all", "odoo")]
sys.exit(not (dcs["synchronous_mode"] is True and dcs["synchronous_mode_strict"] is True
              and [r[3] for r in odoo] == ["127.0.0.2/32"]))
"""
CHECK = {"patroni.yml": ["/usr/bin/python3", "-c", PATRONI_FENCED],
         "haproxy.cfg": ["haproxy", "-c", "-f"], "nginx.conf": None}


@pytest.mark.parametrize("template", sorted(VALUES))
def test_templates_fill_and_their_programs_accept_them(template, tmp_path):
    values = dict(VALUES[template])
    if template == "nginx.conf":
        values["prefix"] = tmp_path
    text = ha.fill(template, **values)
    assert "@" not in text
    with pytest.raises(KeyError):
        ha.fill(template, **{k: v for k, v in values.items() if k != sorted(values)[0]})
    conf = tmp_path / template
    conf.write_text(text)
    argv = CHECK[template] or ["nginx", "-t", "-p", str(tmp_path), "-e", "stderr", "-c"]
    program = shutil.which(argv[0], path=f"{os.environ.get('PATH', '')}:/usr/sbin")
    if program is None:
        pytest.skip(f"{argv[0]} is not installed")
    if template == "patroni.yml" and subprocess.run([program, "-c", "import yaml"], capture_output=True).returncode:
        pytest.skip("Debian's PyYAML (python3-yaml, which patroni brings) is not installed")
    out = subprocess.run([program, *argv[1:], str(conf)],
                         capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def access(path, status):
    return f'127.0.0.1 - - [21/Dec/2026:09:51:20 +0000] "GET {path} HTTP/1.1" {status} 166 "-" "HeadlessChrome"'


@pytest.mark.parametrize("lines, major, says", [
    ([access("/websocket", 101), access("/web", 200)], 19, "opened 1 times"),
    # Before 19.0 Odoo refuses every websocket while its tests run.
    ([access("/websocket", 503), access("/websocket", 503)], 17, "refused 2 times by Odoo 17.0's test mode"),
    ([access("/websocket", 101), access("/websocket", 503)], 18, "opened 1 times through it, refused 1"),
    # nginx's own refusal (no server left), or none asked for at all.
    ([access("/websocket", 101), access("/websocket", 502)], 17, None),
    ([access("/websocket", 503)], 19, None),
    ([access("/web", 200)], 17, None),
    ([], 19, None),
], ids=["opened", "test mode", "both", "nginx refused", "503 on 19.0", "never asked", "no lines"])
def test_websocket_verdict(lines, major, says):
    if says is None:
        with pytest.raises(ha.Failed):
            ha.websocket_verdict(lines, major)
    else:
        assert says in ha.websocket_verdict(lines, major)


def test_websocket_handshake_checks_the_accept_key():
    """Against a server that answers 101 with the right key (and sees the
    session's cookie), then one whose key is wrong."""
    import base64
    import hashlib
    import socket
    import threading

    heads = []

    def serve(listener, right):
        conn, _ = listener.accept()
        with conn:
            head = b""
            while b"\r\n\r\n" not in head:
                head += conn.recv(4096)
            heads.append(head)
            key = next(line.split(b":", 1)[1].strip() for line in head.split(b"\r\n")
                       if line.lower().startswith(b"sec-websocket-key:"))
            accept = base64.b64encode(hashlib.sha1(key + b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11").digest())
            # The wrong key differs from the right one in its first byte, whatever that is.
            wrong = bytes([accept[0] ^ 1]) + accept[1:]
            conn.sendall(b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         b"Sec-WebSocket-Accept: " + (accept if right else wrong) + b"\r\n\r\n")
            conn.recv(16)

    for right in (True, False):
        with socket.create_server(("127.0.0.1", 0)) as listener:
            server = threading.Thread(target=serve, args=(listener, right), daemon=True)
            server.start()
            url = f"http://127.0.0.1:{listener.getsockname()[1]}"
            if right:
                ha.websocket_handshake(url, "session_id=abc", timeout=5)
                assert b"\r\nCookie: session_id=abc\r\n" in heads[-1]
            else:
                with pytest.raises(ha.Failed, match="wrong Sec-WebSocket-Accept"):
                    ha.websocket_handshake(url, timeout=5)
            server.join(5)
