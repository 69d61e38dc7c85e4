"""A user's calls to one Odoo model for the load, chaos and bench runs, one
attempt per call, in the protocol that a client of that series would speak:
XML-RPC up to 18.0; JSON-2 from 19.0, which deprecates XML-RPC (it logs a
warning at each call), with an API key as the bearer token.

One attempt: the standard library's XML-RPC transport sends a request again,
once, when the connection is reset or closed before the reply. For a create
that has already committed on a worker killed before it answered, that second
send makes a second record, and the caller never learns there was a first. Here
a lost reply reaches the caller as the error it is (an OSError, an
http.client.HTTPException or LostReply), and the caller decides.

`answers` tells whether a server answers at all, for the runs that start one.
"""
import ast
import functools
import http.client
import json
import urllib.parse
import urllib.error
import urllib.request
import xmlrpc.client


def answers(url):
    """Whether an HTTP server answers a GET of URL with a status below 500. A
    redirect is an answer and is not followed: with several databases and no
    session cookie, Odoo's login page redirects to itself."""
    parts = urllib.parse.urlsplit(url)
    connection = http.client.HTTPConnection(parts.hostname, parts.port, timeout=2)
    try:
        connection.request("GET", f"{parts.path}?{parts.query}" if parts.query else parts.path)
        return connection.getresponse().status < 500
    except (OSError, http.client.HTTPException):
        return False
    finally:
        connection.close()


class Fault(Exception):
    """Odoo answered with an error; `text` is what it said, traceback included
    where it sends one."""

    def __init__(self, text):
        super().__init__(text)
        self.text = text


class LostReply(OSError):
    """An answer that is not Odoo's: the call may or may not have run."""


class Transport(xmlrpc.client.Transport):
    def __init__(self, timeout):
        super().__init__()
        self.timeout = timeout

    def make_connection(self, host):
        conn = super().make_connection(host)
        conn.timeout = self.timeout
        return conn

    def request(self, host, handler, request_body, verbose=False):
        return self.single_request(host, handler, request_body, verbose)


def proxy(url, path, timeout):
    return xmlrpc.client.ServerProxy(f"{url}/xmlrpc/2/{path}", transport=Transport(timeout), allow_none=True)


@functools.cache
def web_save_params(src):
    """The names of web_save's parameters after self, as the web addon of the
    Odoo tree SRC defines them (from 19.0 under odoo/addons, before under addons)."""
    for path in (src / "odoo/addons/web/models/models.py", src / "addons/web/models/models.py"):
        if path.exists():
            for node in ast.walk(ast.parse(path.read_text())):
                if isinstance(node, ast.FunctionDef) and node.name == "web_save":
                    return tuple(arg.arg for arg in node.args.args[1:])
    raise LookupError(f"no web_save in the web addon of {src}")


def uses_json2(series):
    return int(str(series).split(".")[0]) >= 19


class ModelClient:
    """`create` and `search_read` on MODEL as LOGIN, whose SECRET is its password
    (XML-RPC) or an API key of its own (JSON-2, and accepted by XML-RPC too)."""

    def __init__(self, url, db, model, login, secret, series, timeout):
        self.url, self.db, self.model, self.login, self.secret = url, db, model, login, secret
        self.json2, self.timeout, self.uid = uses_json2(series), timeout, None

    def create(self, vals):
        """VALS: one dict or a list of them; the new ids, as a list."""
        if self.json2:
            return self._json2("create", vals_list=vals)
        ids = self._xmlrpc("create", vals)
        return ids if isinstance(ids, list) else [ids]

    def search_read(self, domain, fields):
        if self.json2:
            return self._json2("search_read", domain=domain, fields=fields)
        return self._xmlrpc("search_read", domain, fields)

    def _xmlrpc(self, method, *args):
        try:
            if self.uid is None:
                uid = proxy(self.url, "common", self.timeout).authenticate(self.db, self.login, self.secret, {})
                if not uid:
                    raise Fault(f"{self.login} could not log in")
                self.uid = uid
            return proxy(self.url, "object", self.timeout).execute_kw(
                self.db, self.uid, self.secret, self.model, method, list(args))
        except xmlrpc.client.Fault as fault:
            raise Fault(fault.faultString or str(fault)) from fault
        except xmlrpc.client.ProtocolError as error:
            raise LostReply(f"HTTP {error.errcode} {error.errmsg}") from error

    def _json2(self, method, **kwargs):
        parts = urllib.parse.urlsplit(self.url)
        conn = http.client.HTTPConnection(parts.hostname, parts.port, timeout=self.timeout)
        try:
            conn.request("POST", f"/json/2/{self.model}/{method}", body=json.dumps(kwargs), headers={
                "Content-Type": "application/json", "Authorization": f"bearer {self.secret}",
                "X-Odoo-Database": self.db})
            reply = conn.getresponse()
            body = reply.read()
        finally:
            conn.close()
        try:
            data = json.loads(body)
        except ValueError:
            raise LostReply(f"HTTP {reply.status}: {body[:200]!r}") from None
        if reply.status != 200:
            if not isinstance(data, dict) or "message" not in data:
                raise LostReply(f"HTTP {reply.status}: {body[:200]!r}")
            raise Fault(f"{data.get('name')}: {data['message']}\n{data.get('debug') or ''}".strip())
        return data


def get(url, timeout=2.0):
    """(HTTP status, body) of a GET of URL; status 0 when nothing answered:
    the stack's health pages (Patroni's REST API, etcd, Odoo's login page)."""
    try:
        with urllib.request.urlopen(url, timeout=timeout) as reply:
            return reply.status, reply.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()
    except OSError:
        return 0, b""
