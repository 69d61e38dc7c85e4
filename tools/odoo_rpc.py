"""XML-RPC to Odoo for the load and chaos runs: one attempt per call.

The standard library's transport sends a request again, once, when the
connection is reset or closed before the reply. For a create that has already
committed on a worker killed before it answered, that second send makes a
second record, and the caller never learns there was a first. Here a lost reply
reaches the caller as the error it is, and the caller decides.
"""
import xmlrpc.client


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
