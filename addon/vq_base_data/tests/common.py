"""What the addon's tests share: the texts a person reads, and what an upgrade
does with the app's data."""
from odoo import Command
from odoo.modules.module import get_manifest
from odoo.tests import new_test_user
from odoo.tools.convert import convert_file

MODEL = "yv.bill.type"

# What a person reads when the server refuses a number, in English and in
# Chinese; {} is the number named.
MESSAGES = {
    "refusal": {"en_US": "Only the app's administrators may give or change a bill type's Number.",
                "zh_CN": "只有单据类型应用的管理员可以设置或修改单据类型的编码。"},
    "emptied": {"en_US": "A bill type's Number cannot be emptied.", "zh_CN": "单据类型的编码不能清空。"},
    "taken": {"en_US": "The number {} is already used by another bill type.", "zh_CN": "编码 {} 已被另一个单据类型使用。"},
    "repeated": {"en_US": "The number {} is given to more than one bill type.", "zh_CN": "编码 {} 被同时指定给了多个单据类型。"},
    "no name": {"en_US": "A bill type's Name is required.", "zh_CN": "单据类型的名称为必填项。"},
    "slash": {"en_US": "\"/\" is not a number: it marks the bill types made while the sequence was missing.",
              "zh_CN": "“/”不是编码：它标记的是序列缺失时创建的单据类型。"},
    "redrawn": {"en_US": "The sequence of bill types gave {} numbers in a row that bill types already hold. An"
                         " administrator sets its Next Number past them (Settings, Technical, Sequences).",
                "zh_CN": "单据类型的序列连续给出了 {} 个已被单据类型占用的编码。请管理员把它的“下一号码”设到这些编码之后（设置、技术、序列）。"},
    "past width": {"en_US": "The sequence of bill types has given its last number of {} digits (it gave {}). An"
                            " administrator widens its Sequence Size (Settings, Technical, Sequences).",
                   "zh_CN": "单据类型的序列已给出 {} 位数字的最后一个编码（它给出了 {}）。请管理员加大它的“序列长度”（设置、技术、序列）。"},
    # An import's, naming the file's rows: {} the number, then the rows.
    "taken on row": {"en_US": "The number {} on row {} is already used by another bill type.",
                     "zh_CN": "第 {1} 行的编码 {0} 已被另一个单据类型使用。"},
    "repeated on rows": {"en_US": "The number {} is given to more than one bill type, on rows {}.",
                         "zh_CN": "编码 {} 被同时指定给了多个单据类型，见第 {} 行。"},
}


def message(kind, lang, *values):
    return MESSAGES[kind][lang].format(*values)


def values_in(values, lang):
    """A case's values for a message: none, one, a tuple, or a tuple per language."""
    if isinstance(values, dict):
        return values[lang]
    return values if isinstance(values, tuple) else (values,)


def load_data_again(env):
    """What an upgrade of the addon does with its data: every data file of the
    manifest, loaded again in update mode (noupdate records left alone)."""
    for filename in get_manifest("vq_base_data")["data"]:
        convert_file(env, "vq_base_data", filename, {}, mode="update", noupdate=False)


def check_an_upgrade_keeps_the_admin_link_removed(case):
    """Settings administrators are the app's administrators until an
    administrator unlinks the two; an upgrade then leaves them unlinked."""
    system = case.env.ref("base.group_system")
    manager = case.env.ref("vq_base_data.group_bill_type_manager")
    case.assertIn(manager, system.implied_ids)
    before = new_test_user(case.env, login="admin_before_unlink", groups="base.group_user,base.group_system")
    case.assertTrue(before.has_group("vq_base_data.group_bill_type_manager"))
    system.write({"implied_ids": [Command.unlink(manager.id)]})
    load_data_again(case.env)
    case.assertNotIn(manager, system.implied_ids)
    after = new_test_user(case.env, login="admin_after_unlink", groups="base.group_user,base.group_system")
    case.assertFalse(after.has_group("vq_base_data.group_bill_type_manager"))
