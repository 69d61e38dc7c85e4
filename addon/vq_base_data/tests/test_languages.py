from odoo import release
from odoo.exceptions import AccessError, UserError, ValidationError
from odoo.tests import TransactionCase, new_test_user, tagged

from .common import MODEL, message, values_in
@tagged("post_install", "-at_install")
class TestLanguages(TransactionCase):
    """The interface's language: English labels for the module's Chinese ones,
    the whole app in Chinese, English for a language the addon does not
    translate, and all of it again after an upgrade."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.langs = ("zh_CN", "fr_FR")
        for lang in cls.langs:
            cls.env["res.lang"]._activate_lang(lang)
        cls.module = cls.env["ir.module.module"].search([("name", "=", "vq_base_data")])
        cls.module._update_translations(list(cls.langs))

    def labels(self, lang):
        desc = self.env[MODEL].with_context(lang=lang).fields_get(["number", "name"], ["string"])
        return desc["number"]["string"], desc["name"]["string"]

    def assertLabels(self):
        cases = [
            ("en_US", ("Number", "Name")),
            ("zh_CN", ("编码", "名称")),
            ("fr_FR", ("Number", "Name")),  # no French file: English
        ]
        for lang, expected in cases:
            with self.subTest(lang=lang):
                self.assertEqual(self.labels(lang), expected)
        # The module's own labels are as it defines them.
        fields = self.env[MODEL]._fields
        self.assertEqual((fields["number"].string, fields["name"].string), ("编码", "名称"))

    def test_labels_in_the_interface_language(self):
        self.assertLabels()

    def test_the_app_speaks_chinese(self):
        def text(ref, field, lang):
            return self.env.ref(ref).with_context(lang=lang)[field]
        cases = [
            ("vq_base_data.yv_bill_type_menu_root", "name", "Base Data", "基础数据"),
            ("vq_base_data.yv_bill_type_menu", "name", "Bill Types", "单据类型"),
            ("vq_base_data.yv_bill_type_action", "name", "Bill Types", "单据类型"),
            ("vq_base_data.model_yv_bill_type", "name", "Bill Type", "单据类型"),
        ]
        if release.version_info[0] >= 19:  # Settings / Users shows the app's privilege
            cases.append(("vq_base_data.privilege_bill_types", "name", "Bill Types", "单据类型"))
        for ref, field, english, chinese in cases:
            with self.subTest(ref=ref):
                self.assertEqual(text(ref, field, "en_US"), english)
                self.assertEqual(text(ref, field, "zh_CN"), chinese)
        help_zh = text("vq_base_data.yv_bill_type_action", "help", "zh_CN")
        self.assertIn("新建单据类型", help_zh)
        self.assertNotIn("Create a bill type", help_zh)
        self.env[MODEL].create({"name": "A", "number": "ZH-1"})
        with self.assertRaisesRegex(ValidationError, "编码 ZH-1 已被另一个单据类型使用"):
            self.env[MODEL].with_context(lang="zh_CN").create({"name": "B", "number": "ZH-1"})
        clerk = new_test_user(self.env, login="zh_clerk", groups="vq_base_data.group_bill_type_user", lang="zh_CN")
        with self.assertRaisesRegex(AccessError, "只有单据类型应用的管理员可以设置或修改单据类型的编码"):
            self.env[MODEL].with_user(clerk).with_context(lang="zh_CN").create({"name": "C", "number": "ZH-2"})
        with self.assertRaisesRegex(ValidationError, "单据类型的编码不能清空"):
            self.env[MODEL].with_context(lang="zh_CN").search([("number", "=", "ZH-1")]).write({"number": False})
        copy = self.env[MODEL].with_context(lang="zh_CN").create({"name": "发票"}).copy()
        self.assertEqual(copy.name, "发票 (副本)")

    def test_every_refusal_of_a_number_in_english_and_in_chinese(self):
        clerk = new_test_user(self.env, login="messages_clerk", groups="vq_base_data.group_bill_type_user")
        held = self.env[MODEL].create({"name": "Held", "number": "MSG-1"})
        cases = [
            # what the message says, the number it names, what is tried (with the model in a language)
            ("refusal", None, lambda model: model.with_user(clerk).create({"name": "Given", "number": "MSG-2"})),
            ("refusal", None, lambda model: held.with_env(model.with_user(clerk).env).write({"number": "MSG-2"})),
            ("emptied", None, lambda model: held.with_env(model.env).write({"number": False})),
            ("taken", "MSG-1", lambda model: model.create({"name": "Again", "number": "MSG-1"})),
            # An import names the rows too.
            ("taken on row", ("MSG-1", "1"), lambda model: model.load(["name", "number"], [["Again", "MSG-1"]])),
            ("repeated on rows", {"en_US": ("MSG-3", "1 and 2"), "zh_CN": ("MSG-3", "1 和 2")},
             lambda model: model.load(["name", "number"], [["A", "MSG-3"], ["B", "MSG-3"]])),
        ]
        for lang in ("en_US", "zh_CN"):
            for kind, values, action in cases:
                with self.subTest(lang=lang, kind=kind):
                    try:
                        with self.cr.savepoint():
                            result = action(self.env[MODEL].with_context(lang=lang))
                        said = {m["message"] for m in result["messages"]}  # load reports, not raises
                    except UserError as error:
                        said = {str(error)}
                    self.assertEqual(said, {message(kind, lang, *values_in(values, lang))})
                    held.invalidate_recordset()
                    self.assertEqual(held.number, "MSG-1")

    def test_an_upgrade_keeps_the_labels(self):
        # An upgrade reflects the fields again, the module's labels with them.
        self.env["ir.model.fields"]._reflect_fields([MODEL])
        self.env.registry.clear_cache()
        self.assertLabels()
