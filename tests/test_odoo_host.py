"""What the Odoo harness, running as root, takes from the Odoo user's folder,
and from Odoo's tree."""
import http.server
import os
import socket
import sys
import threading

import pytest

from conftest import ROOT

sys.path.insert(0, str(ROOT / "tools"))
import odoo_host  # noqa: E402
import odoo_rpc  # noqa: E402


@pytest.fixture
def secret(tmp_path):
    path = tmp_path / "secret"
    path.write_text("root's secret\n")
    return path


@pytest.mark.parametrize("make", [
    pytest.param(lambda src, secret: src.symlink_to(secret), id="symbolic link"),
    pytest.param(lambda src, secret: os.link(secret, src), id="hard link"),
    pytest.param(lambda src, secret: os.mkfifo(src), id="named pipe"),
    pytest.param(lambda src, secret: src.mkdir(), id="folder"),
])
def test_copy_refuses_what_is_not_a_plain_file(tmp_path, secret, make):
    src, dst = tmp_path / "pg.log", tmp_path / "copy"
    make(src, secret)
    assert not odoo_host.copy_own_file(src, dst, os.getuid())
    assert not dst.exists()


def test_copy_takes_a_plain_file_of_that_user_only(tmp_path):
    src, dst = tmp_path / "pg.log", tmp_path / "copy"
    src.write_text("a log\n")
    assert not odoo_host.copy_own_file(src, dst, os.getuid() + 1)
    assert not dst.exists()
    assert odoo_host.copy_own_file(src, dst, os.getuid())
    assert dst.read_text() == "a log\n"
    assert not odoo_host.copy_own_file(tmp_path / "missing", dst, os.getuid())


CONTROL = """\
Source: odoo
Build-Depends: python3-docutils,
               python3-lxml,

Package: odoo
Depends:
 ${misc:Depends},
 python3-babel,
# python3-commented-out,
 python3-lxml-html-clean | python3-lxml,
 python3-zeep
Conflicts: python3-old-odoo
Description: not a field of packages
 python3-in-description
"""


def test_debian_depends_reads_the_depends_field_only():
    assert odoo_host.debian_depends(CONTROL) == [
        "python3-babel", "python3-lxml", "python3-lxml-html-clean", "python3-zeep"]


class Answer(http.server.BaseHTTPRequestHandler):
    """/loop redirects to itself (Odoo's login page with several databases
    and no session cookie), /down is a 503."""

    def do_GET(self):
        if self.path.startswith("/loop"):
            self.send_response(302)
            self.send_header("Location", self.path)
        else:
            self.send_response(503)
        self.send_header("Content-Length", "0")
        self.end_headers()

    def log_message(self, *args):
        pass


@pytest.fixture
def server():
    httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Answer)
    threading.Thread(target=httpd.serve_forever, daemon=True).start()
    yield f"http://127.0.0.1:{httpd.server_address[1]}"
    httpd.shutdown()
    httpd.server_close()


@pytest.mark.parametrize("path, ready", [("/loop?db=a", True), ("/down", False)])
def test_a_server_answers_unless_it_fails(server, path, ready):
    assert odoo_rpc.answers(server + path) is ready


def test_nothing_listening_does_not_answer():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        port = s.getsockname()[1]
    assert not odoo_rpc.answers(f"http://127.0.0.1:{port}/web/login")
