# Odoo's browser tests open the test server's own port; through this they open
# nginx, which proxies to it (pages, RPC and the websocket alike).
# harness/ha/stack.py fills in the address.
from odoo.tests import common

common.HttpCase.base_url = classmethod(lambda cls: "@url")
