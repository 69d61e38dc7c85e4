import contextlib
import logging
import os
import secrets
import struct
import time
from base64 import b64decode
from unittest.mock import patch

from odoo import release
from odoo.tests import HttpCase, common, new_test_user, tagged
from odoo.tests.common import ChromeBrowser
from odoo.tools import config

_logger = logging.getLogger(__name__)

# The web client's start page: Odoo 18 moved it from /web to /odoo.
TOUR_TIMEOUT = 240  # seconds
START = "/odoo" if release.version_info[0] >= 18 else "/web"
WIDTH, HEIGHT = 1366, 768
# Odoo gives Chromium 10 s to open its DevTools port, then skips the test. Its
# start takes half a second here when idle and grows with the processes that
# share its cores; a busy machine can reach 10 s. A browser that never starts
# is still skipped, and the harness fails on a tour that did not run.
BROWSER_START_S = 60


@tagged("post_install", "-at_install")
class TestWebClient(HttpCase):
    """The tours in static/tests/tours, in a real browser; the data they meet is
    set up here and checked here afterwards."""

    # Odoo 17 passes "1366x768", which current Chromium ignores: the page then
    # comes out at about 780x437, in the small-screen layout. W,H is honoured.
    browser_size = f"{WIDTH},{HEIGHT}"

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        waits = patch.multiple(common, CHECK_BROWSER_ITERATIONS=int(BROWSER_START_S / common.CHECK_BROWSER_SLEEP),
                               BROWSER_WAIT=BROWSER_START_S)
        waits.start()
        cls.addClassCleanup(waits.stop)
        cls.BillType = cls.env["yv.bill.type"]
        cls.sequence = cls.env.ref("vq_base_data.seq_yv_bill_type")
        cls.clerk = new_test_user(cls.env, login="tour_clerk", groups="vq_base_data.group_bill_type_user")
        # A clerk whose interface is Chinese: the language, and the Chinese of
        # the web client, its import and the app (Settings / Languages would
        # load every module's; these are the ones the tours read).
        cls.env["res.lang"]._activate_lang("zh_CN")
        cls.env["ir.module.module"].search([("name", "in", ("web", "base_import", "vq_base_data"))]
                                           )._update_translations(["zh_CN"])
        cls.clerk_zh = new_test_user(cls.env, login="tour_clerk_zh", groups="vq_base_data.group_bill_type_user",
                                     lang="zh_CN")
        # The tours log in with the login as the password, which Odoo 17 checks;
        # admin's is not "admin" where the server is open to others (the
        # harness gives it a random one). A password of the test's own, in its
        # transaction only, lets them in.
        cls.admin_password = secrets.token_urlsafe(18)
        cls.env.ref("base.user_admin").password = cls.admin_password

    def authenticate(self, user, password, *args, **kwargs):
        if user == "admin":
            password = self.admin_password
        return super().authenticate(user, password, *args, **kwargs)

    def setUp(self):
        super().setUp()
        # Each tour starts from an empty list and a known next number.
        self.BillType.search([]).unlink()
        self.sequence.number_next = 900
        self.pictures = {}

    def tour(self, name, login, picture=None):
        with self.picture_on_stop(picture):
            # Odoo gives a whole tour 60 s: a machine busy with other work
            # (two cores, other runs beside) can take longer to draw it.
            self.start_tour(START, name, login=login, timeout=TOUR_TIMEOUT)
        # The harness counts these lines: a tour that Odoo skipped (no browser,
        # no websocket-client) logs none.
        _logger.info("tour %s passed", name)

    def picture_on_stop(self, picture):
        """Takes a picture of the page as it is when the tour has passed."""
        if picture is None:
            return contextlib.nullcontext()
        original = ChromeBrowser._wait_code_ok

        # The tour's end, before the browser closes (each series closes it its own way).
        def wait_then_shoot(browser, *args, **kwargs):
            result = original(browser, *args, **kwargs)
            time.sleep(1)  # let the last transitions end
            shot = browser._websocket_request("Page.captureScreenshot", params={"format": "png"})
            png = b64decode(shot["data"])
            folder = os.path.join(config["screenshots"], "vq_base_data")
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, picture), "wb") as file:
                file.write(png)
            self.pictures[picture] = struct.unpack(">II", png[16:24])  # IHDR width, height
            return result
        return patch.object(ChromeBrowser, "_wait_code_ok", wait_then_shoot)

    def test_app_is_found_in_apps(self):
        self.tour("vq_base_data_find_app", "admin")

    def test_admin_numbers_corrects_and_finds_a_record(self):
        self.tour("vq_base_data_admin", "admin")
        records = self.BillType.search([])
        # Numbered BT00900 and BT00901 on save, then corrected in the list and in the form.
        self.assertEqual(sorted(records.mapped(lambda r: (r.name, r.number))), [("Invoice", "INV-1"), ("Receipt", "RC-7")])

    def test_clerk_everyday_in_english_and_in_chinese(self):
        for tour, clerk in (("vq_base_data_clerk", self.clerk), ("vq_base_data_clerk_zh", self.clerk_zh)):
            with self.subTest(tour=tour):
                self.BillType.with_context(active_test=False).search([]).unlink()
                self.sequence.number_next = 900
                receipt = self.BillType.create({"name": "Receipt", "number": "RC-1"})
                self.tour(tour, clerk.login)
                voucher = self.BillType.search([("name", "=", "Voucher")])
                self.assertEqual((voucher.number, voucher.create_uid, voucher.active), ("BT00900", clerk, True))
                # Renamed in its row, the number as it was; the import's test made nothing.
                self.assertEqual((receipt.name, receipt.number, receipt.write_uid), ("Receipt slip", "RC-1", clerk))
                self.assertFalse(self.BillType.with_context(active_test=False).search(
                    ["|", ("number", "=", "CLK-1"), ("name", "=", "Imported by a clerk")]))

    def test_admin_imports_with_codes(self):
        self.tour("vq_base_data_admin_import", "admin")
        with_code = self.BillType.search([("name", "=", "Imported with code")])
        without = self.BillType.search([("name", "=", "Imported without code")])
        self.assertEqual((with_code.number, without.number), ("OLD-042", "BT00900"))
        self.assertFalse(self.BillType.search([("number", "=", "X-9")]))

    def test_admin_deletes_a_record(self):
        obsolete = self.BillType.create({"name": "Obsolete"})
        kept = self.BillType.create({"name": "Kept"})
        self.tour("vq_base_data_admin_delete", "admin")
        self.assertFalse(obsolete.exists())
        self.assertTrue(kept.exists())

    def test_pictures_at_a_desktop_size(self):
        for name in ("Invoice", "Receipt", "Voucher"):
            self.BillType.create({"name": name})
        self.tour("vq_base_data_list_picture", "admin", picture="bill-types-list.png")
        self.tour("vq_base_data_form_picture", "admin", picture="bill-type-form.png")
        self.tour("vq_base_data_list_picture_zh", self.clerk_zh.login, picture="bill-types-list-zh.png")
        # The desktop layout, not the small-screen one: the page is as wide as
        # the window; Chromium keeps part of the window's height for itself.
        self.assertEqual(set(self.pictures), {"bill-types-list.png", "bill-type-form.png", "bill-types-list-zh.png"})
        for width, height in self.pictures.values():
            self.assertEqual(width, WIDTH)
            self.assertTrue(600 <= height <= HEIGHT, height)
