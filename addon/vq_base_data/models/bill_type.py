import collections
import types

from odoo import Command, _, api, fields, models, release
from odoo.exceptions import AccessError, ValidationError
from odoo.models import MetaModel

from .cbase import cbase

# Explicit, so that the import is visibly used (only this call reads it).
cbase.patch_meta_model({"MetaModel": MetaModel})

BILL_TYPE = "yv.bill.type"
# What the module's create writes when the sequence is gone; any number of
# records may carry it.
NO_SEQUENCE = "/"
SERIES = release.version_info[0]


def _refuse_unless_class_creation(attrs, cls=type):
    """The hook entries are public methods of the model, so Odoo serves them over
    RPC, where the first argument is a recordset. They may only run from the
    class-creation hook: with the class body's own dict (and the new class)."""
    if not (type(attrs) is dict and attrs.get("_name") == BILL_TYPE
            and isinstance(cls, type) and (cls is type or cls._name == BILL_TYPE)):
        # Not translated: at class creation no environment (and so no language)
        # reaches here.
        raise AccessError(  # pylint: disable=translation-required
            "Bill-type set-up runs only while the model class is created.")


def _one_at_a_time(method):
    """`api.model` for the module's create, which numbers one dict. Up to 18.0
    Odoo's own `api.model` hands it one dict at a time; from 19.0 it makes every
    `create` a batch create that receives the list, so here the list is split."""
    if method.__name__ != "create":
        return api.model(method)

    def create(self, vals_list):
        return self.browse().concat(*(method(self, vals) for vals in vals_list))
    # Odoo names the create's module in its log. No __wrapped__: JSON-2 binds a
    # call's arguments to the signature, which is Odoo's (self, vals_list).
    create.__module__, create.__qualname__ = method.__module__, method.__qualname__
    return api.model_create_multi(create)


# The `api` that the module's create block reads `model` from.
NUMBERING_API = api if SERIES < 19 else types.SimpleNamespace(model=_one_at_a_time)

# Two saves at once can both pass the check in Python; the database refuses
# the second. Excluded rather than unique, so that "/" may repeat.
UNIQUE_NUMBER = f"EXCLUDE (number WITH =) WHERE (number <> '{NO_SEQUENCE}')"
UNIQUE_NUMBER_MESSAGE = "Another bill type already has this number."
# Context keys. The import's field list (wizards/base_import.py) offers the
# number to everyone: a clerk's Number column is mapped and then refused with
# the reason, rather than left out unexplained.
OFFER_NUMBER = "vq_import_offers_number"
# The numbers that the file being loaded gives on more than one row.
REPEATED_IN_FILE = "vq_numbers_repeated_in_file"
# Set by load: its rows' messages come from Odoo's own conversion.
LOADING = "vq_loading_bill_types"
_NOT_GIVEN = object()


def _strip_number(vals):
    """A number as a person sees it: the web client trims what is typed, RPC
    and imports do not, and 'BT00001 ' must not stand beside 'BT00001'."""
    if isinstance(vals.get("number"), str):
        vals["number"] = vals["number"].strip()


class BillType(models.Model):
    _name = BILL_TYPE
    _description = "Bill Type"
    _order = "number, id"
    # A many-to-one search finds a bill type by its number too; it shows its name.
    _rec_names_search = ["name", "number"]

    # Retired bill types are archived: hidden from lists and lookups, kept.
    active = fields.Boolean(default=True)

    if SERIES < 19:
        _sql_constraints = [("number_unique", UNIQUE_NUMBER, UNIQUE_NUMBER_MESSAGE)]
    else:
        _number_unique = models.Constraint(UNIQUE_NUMBER, UNIQUE_NUMBER_MESSAGE)

    # Called with the class body before the class exists: adds `number` and `name`.
    def dynamic_init_fields(attrs):
        _refuse_unless_class_creation(attrs)
        cbase.setup_demo_fields({"fields": fields, "attrs": attrs})

    # Called with the new class: sets its `create`. `__name__` becomes the
    # create's `__module__`, which Odoo names in its log.
    def dynamic_init_method(cls, attrs):
        _refuse_unless_class_creation(attrs, cls)
        cbase.setup_demo_methods({"__name__": __name__, "api": NUMBERING_API, "cls": cls})

    @api.model
    def fields_get(self, allfields=None, attributes=None):
        # The import offers only fields that are not read-only: an app
        # administrator may bring bill types in with the numbers they already
        # have, and anyone's import maps a Number column (the server refuses a
        # clerk's numbers). The views say for themselves who edits the number.
        described = super().fields_get(allfields, attributes)
        number = described.get("number")
        if number and "readonly" in number and (
                self.env.context.get(OFFER_NUMBER) or self.env.user.has_group("vq_base_data.group_bill_type_manager")):
            number["readonly"] = False
        return described

    @api.model
    def _grant_default_access(self):
        """Before the app had access levels of its own, every internal user could
        use it, and Settings administrators could do everything. The install or
        upgrade that creates them gives the User level to every internal user
        (archived ones too) and to new internal users by default, and makes
        Settings administrators the app's administrators; later upgrades leave
        who has what to the administrators."""
        user = self.env.ref("vq_base_data.group_bill_type_user").sudo()
        if user.create_date != self.env.cr.now():  # created before this transaction
            return
        # Here rather than in security/groups.xml, which each upgrade loads again.
        manager = self.env.ref("vq_base_data.group_bill_type_manager")
        self.env.ref("base.group_system").sudo().write({"implied_ids": [Command.link(manager.id)]})
        if SERIES >= 19:
            internal = self.env.ref("base.group_user").sudo().with_context(active_test=False).all_user_ids
            user.write({"user_ids": [Command.link(u.id) for u in internal]})
            default = self.env.ref("base.default_user_group", raise_if_not_found=False)
            if default:
                default.sudo().write({"implied_ids": [Command.link(user.id)]})
        else:
            internal = self.env.ref("base.group_user").sudo().with_context(active_test=False).users
            user.write({"users": [Command.link(u.id) for u in internal]})
            template = self.env.ref("base.default_user", raise_if_not_found=False)
            if template:
                template.sudo().write({"groups_id": [Command.link(user.id)]})

    def _refuse_taken_numbers(self, numbers, others=None):
        """Refuses numbers given twice, or already held by a record outside `others`
        (archived ones included), naming the number; before the row is written, so
        that the person sees this message rather than the database's."""
        numbers = [n for n in numbers if n and n != NO_SEQUENCE]
        twice = next((n for i, n in enumerate(numbers) if n in numbers[:i]), None)
        if twice is None and numbers:
            domain = [("number", "in", numbers)] + ([("id", "not in", others.ids)] if others else [])
            taken = self.sudo().with_context(active_test=False).search(domain, limit=1)
            twice = taken.number if taken else None
        if twice is None:
            return
        if twice in self.env.context.get(REPEATED_IN_FILE, ()):
            # An import tries its rows one by one once the batch fails: the
            # first row holding the number went in, so the next one "is
            # already used", though by a row of the same file.
            raise self._repeated_error(twice)
        raise self._taken_error(twice)

    def _taken_error(self, number):
        if SERIES >= 18:  # 18.0 brought env._, which 19.0's checks ask for
            return ValidationError(self.env._("The number %s is already used by another bill type.", number))
        # 17.0 has no env._.
        return ValidationError(_("The number %s is already used by another bill type.", number))  # pylint: disable=prefer-env-translation

    def _repeated_error(self, number):
        if SERIES >= 18:
            return ValidationError(self.env._("The number %s is given to more than one bill type.", number))
        return ValidationError(_("The number %s is given to more than one bill type.", number))  # pylint: disable=prefer-env-translation

    def _rows_text(self, rows):
        """Rows as the import dialog counts them under a column: from 1, below the headers."""
        rows = [str(row + 1) for row in rows]
        if len(rows) == 1:
            return rows[0]
        if SERIES >= 18:
            return self.env._("%(rows)s and %(row)s", rows=", ".join(rows[:-1]), row=rows[-1])
        return _("%(rows)s and %(row)s", rows=", ".join(rows[:-1]), row=rows[-1])  # pylint: disable=prefer-env-translation

    def _in_file_sentence(self, kind, number, rows):
        """What is wrong with a number of the file, and on which of its rows."""
        if kind == "taken" and len(rows) == 1:
            if SERIES >= 18:
                return self.env._("The number %(number)s on row %(row)s is already used by another bill type.",
                                  number=number, row=self._rows_text(rows))
            return _("The number %(number)s on row %(row)s is already used by another bill type.",  # pylint: disable=prefer-env-translation
                     number=number, row=self._rows_text(rows))
        if SERIES >= 18:
            return self.env._("The number %(number)s is given to more than one bill type, on rows %(rows)s.",
                              number=number, rows=self._rows_text(rows))
        return _("The number %(number)s is given to more than one bill type, on rows %(rows)s.",  # pylint: disable=prefer-env-translation
                 number=number, rows=self._rows_text(rows))

    def _number_messages(self, messages, given):
        """The load's messages about the Number column, by that column: the
        refusal of a user's numbers as it is, and the numbers taken or given
        twice as one message naming each number's rows of the file. Odoo would
        show those by the batch's first row, or as "at multiple rows"."""
        refusal = str(self._number_refusal())
        rows_of = {}
        for row, number in enumerate(given):
            if number and number != NO_SEQUENCE:
                rows_of.setdefault(number, []).append(row)
        about = {}
        for number in rows_of:
            about[str(self._taken_error(number))] = ("taken", number)
            about[str(self._repeated_error(number))] = ("repeated", number)
        found, kept, at = {}, [], None
        for message in messages:
            text = message.get("message")
            if text == refusal:
                message.setdefault("field", "number")
            elif text in about:
                found.setdefault(about[text], None)
                at = len(kept) if at is None else at
                continue
            kept.append(message)
        # However Odoo tried the rows again (19.0 undoes the rows before a
        # failing one, which then lets a later row with the same number in),
        # a number that the file gives twice is wrong: said wherever the file
        # is refused.
        if found or any(message.get("type") == "error" for message in kept):
            for number in self.env.context.get(REPEATED_IN_FILE, ()):
                found.pop(("taken", number), None)
                found.setdefault(("repeated", number), None)
        if not found:
            return kept
        found = sorted(found, key=lambda item: rows_of[item[1]][0])  # as the file has them
        rows = sorted({row for _kind, number in found for row in rows_of[number]})
        kept.insert(at or 0, {
            "type": "error", "field": "number", "record": rows[0], "rows": {"from": rows[0], "to": rows[-1]},
            "message": " ".join(self._in_file_sentence(kind, number, rows_of[number]) for kind, number in found),
        })
        return kept

    def _may_set_numbers(self):
        return self.env.su or self.env.user.has_group("vq_base_data.group_bill_type_manager")

    def _number_refusal(self):
        if SERIES >= 18:
            return AccessError(self.env._("Only the app's administrators may give or change a bill type's Number."))
        return AccessError(_("Only the app's administrators may give or change a bill type's Number."))  # pylint: disable=prefer-env-translation

    def _check_number_change(self, number):
        """A number changes only by an app administrator's hand (or the system's),
        and never to none: documents refer to bill types by it."""
        if not self._may_set_numbers() and any(record.number != number for record in self):
            raise self._number_refusal()
        if not number:
            if SERIES >= 18:
                raise ValidationError(self.env._("A bill type's Number cannot be emptied."))
            raise ValidationError(_("A bill type's Number cannot be emptied."))  # pylint: disable=prefer-env-translation

    def copy_data(self, default=None):
        vals_list = super().copy_data(default=default)
        if "name" not in (default or {}):
            for record, vals in zip(self, vals_list):
                if SERIES >= 18:
                    vals["name"] = self.env._("%s (copy)", record.name)
                else:
                    vals["name"] = _("%s (copy)", record.name)  # pylint: disable=prefer-env-translation
        return vals_list

    @api.model
    def load(self, fields, data):
        """An import's Number column: a number that the file gives on several
        rows is reported as such, and a refusal of the user's numbers is shown
        by the column (the import dialog puts a message with a `field` there).
        Odoo's messages name fields by their labels in the call's language;
        a call without one gets the user's, not the module's own labels."""
        context = {LOADING: True}
        if not self.env.context.get("lang"):
            context["lang"] = self.env.user.lang
        given = None
        if "number" in fields:
            column = fields.index("number")
            given = [(row[column].strip() if isinstance(row[column], str) else row[column])
                     if column < len(row) else None for row in data]
            context[REPEATED_IN_FILE] = tuple(number for number, count in collections.Counter(given).items()
                                              if count > 1 and number and number != NO_SEQUENCE)
        loading = self.with_context(**context)
        result = super(BillType, loading).load(fields, data)
        if given is not None:
            result["messages"] = loading._number_messages(result["messages"], given)
        return result

    def _create(self, data_list):
        if not self.env.context.get(LOADING) and any(not data["stored"].get("name") for data in data_list):
            # Before the database refuses it: Odoo's message for that names
            # the field by the module's own label, whatever the language.
            if SERIES >= 18:
                raise ValidationError(self.env._("A bill type's Name is required."))
            raise ValidationError(_("A bill type's Name is required."))  # pylint: disable=prefer-env-translation
        self._refuse_taken_numbers([data["stored"].get("number") for data in data_list])
        return super()._create(data_list)

    def write(self, vals):
        _strip_number(vals)
        if "number" in vals and self:
            self._check_number_change(vals["number"])
        if vals.get("number"):
            self._refuse_taken_numbers([vals["number"]] * len(self), others=self)
        return super().write(vals)


class BillTypeGivenNumbers(models.Model):
    """The module's create is set on BillType once that class exists, over any
    create written there; it writes the sequence's number into the vals before
    Odoo's create sees them. This extension's create comes first, and so sees
    only the numbers that the caller gave: only the app's administrators (and
    the system: sudo, data files) may give one."""
    _inherit = BILL_TYPE

    @api.model_create_multi
    def create(self, vals_list):
        for vals in vals_list:
            _strip_number(vals)
        given = [vals.get("number", _NOT_GIVEN) for vals in vals_list]
        if any(number is not _NOT_GIVEN and number for number in given) and not self._may_set_numbers():
            raise self._number_refusal()
        try:
            return super().create(vals_list)
        except Exception:
            # The module's create wrote the sequence's numbers into the
            # caller's dicts; an import that fails as a batch tries its rows
            # again with the same dicts, which would then seem to give
            # numbers. They go back to what the caller gave.
            for vals, number in zip(vals_list, given):
                if number is _NOT_GIVEN:
                    vals.pop("number", None)
                else:
                    vals["number"] = number
            raise
