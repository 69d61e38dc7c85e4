"""The load and chaos runs' XML-RPC transport: a reply lost after the server
acted must reach the caller as an error, never be sent again behind its back
(the standard library's transport sends it again once, which for a committed
create is a second record)."""
import socket
import threading
import xmlrpc.client

import pytest


from harness import rpc

REPLY = (b"HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: %d\r\n\r\n%s")
BODY = xmlrpc.client.dumps((42,), methodresponse=True).encode()


@pytest.fixture
def server():
    """Answers each request, except that it resets the connection of the first
    one instead of replying (a worker killed after it committed). Counts them."""
    listener = socket.create_server(("127.0.0.1", 0))
    seen = []

    def serve():
        while True:
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"</methodCall>" not in data:
                    chunk = conn.recv(65536)
                    if not chunk:
                        break
                    data += chunk
                seen.append(data)
                if len(seen) == 1:
                    conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\x01\x00\x00\x00\x00\x00\x00\x00")
                else:
                    conn.sendall(REPLY % (len(BODY), BODY))

    thread = threading.Thread(target=serve, daemon=True)
    thread.start()
    yield f"http://127.0.0.1:{listener.getsockname()[1]}", seen
    listener.close()


def test_standard_transport_sends_a_lost_call_again(server):
    """The fault the harness guards against, shown on the standard transport."""
    url, seen = server
    proxy = xmlrpc.client.ServerProxy(f"{url}/xmlrpc/2/object")
    assert proxy.execute_kw("db", 2, "pw", "yv.bill.type", "create", [{"name": "token-1"}]) == 42
    assert len(seen) == 2


def test_harness_transport_reports_the_lost_reply_and_sends_once(server):
    url, seen = server
    proxy = rpc.proxy(url, "object", timeout=10)
    with pytest.raises((ConnectionResetError, xmlrpc.client.ProtocolError, OSError)):
        proxy.execute_kw("db", 2, "pw", "yv.bill.type", "create", [{"name": "token-1"}])
    assert len(seen) == 1
    # The next call goes through: one attempt each, not none.
    assert rpc.proxy(url, "object", timeout=10).execute_kw("db", 2, "pw", "m", "search", [[]]) == 42
    assert len(seen) == 2


@pytest.mark.parametrize("where", ["odoo/addons", "addons"])
def test_web_save_params_are_read_from_the_trees_web_addon(tmp_path, where):
    models = tmp_path / where / "web/models/models.py"
    models.parent.mkdir(parents=True)
    models.write_text("class Base:\n"
                      "    def web_read(self, fields): ...\n"
                      "    def web_save(self, vals, fields_spec: dict, next_id=None): ...\n")
    assert rpc.web_save_params(tmp_path) == ("vals", "fields_spec", "next_id")


def test_web_save_params_of_a_tree_without_the_web_addon(tmp_path):
    with pytest.raises(LookupError, match="no web_save"):
        rpc.web_save_params(tmp_path)
