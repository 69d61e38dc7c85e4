import collections
import logging
import threading
import types

from psycopg2 import errors as pg_errors

from odoo import Command, _, api, fields, models, release
from odoo.exceptions import AccessError, UserError, ValidationError
from odoo.models import MetaModel
from odoo.tools import SQL

from ..number_text import NUMBER_KEY_SQL, normalize_number, number_key
from .cbase import cbase

# Explicit, so that the import is visibly used (only this call reads it).
cbase.patch_meta_model({"MetaModel": MetaModel})

BILL_TYPE = "yv.bill.type"
# What the module's create writes when the sequence is gone; any number of
# records may carry it.
NO_SEQUENCE = "/"
SERIES = release.version_info[0]
_logger = logging.getLogger(__name__)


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
# the second. Excluded rather than unique, so that "/" may repeat. The exact
# constraint stays beside the look-alikes' one: where a database already holds
# look-alikes, the second cannot be made, and the first still holds.
UNIQUE_NUMBER = f"EXCLUDE (number WITH =) WHERE (number <> '{NO_SEQUENCE}')"
# Look-alikes that a database held before the constraint (kept as they were,
# see migrations/1.0.9) are left out of it; the first of each stays in.
UNIQUE_NUMBER_KEY = (f"EXCLUDE (({NUMBER_KEY_SQL}) WITH =)"
                     f" WHERE (number <> '{NO_SEQUENCE}' AND number_kept_alike IS NOT TRUE)")
UNIQUE_NUMBER_MESSAGE = "Another bill type already has this number."
# Context keys. The import's field list (wizards/base_import.py) offers the
# number to everyone: a clerk's Number column is mapped and then refused with
# the reason, rather than left out unexplained.
OFFER_NUMBER = "vq_import_offers_number"
# The numbers that the file being loaded gives on more than one row.
REPEATED_IN_FILE = "vq_numbers_repeated_in_file"
# Set by load: its rows' messages come from Odoo's own conversion.
LOADING = "vq_loading_bill_types"
# The import's first row in the file (the dialog's batches skip rows).
IMPORT_SKIP = "vq_import_skip"
_NOT_GIVEN = object()
# How often a create that gave no number draws again when the number drawn
# is held (by a record that another transaction made or corrected meanwhile).
MAX_REDRAWS = 1000

# Set while a create inserts numbers that it drew: a refusal of one of them
# by the number constraints is expected there, and handled (drawn again).
_drawing = threading.local()
NUMBER_CONSTRAINTS = ("yv_bill_type_number_unique", "yv_bill_type_number_key_unique")


class _DrawnNumberHeld(logging.Filter):
    """Odoo's cursor logs every refused query as an ERROR; a drawn number that
    another record holds is no error (the create draws again), and a shop that
    alerts on ERROR lines must not be paged for it."""

    def filter(self, record):
        if not getattr(_drawing, "active", False):
            return True
        return not any(isinstance(arg, pg_errors.ExclusionViolation) and arg.diag.constraint_name in NUMBER_CONSTRAINTS
                       for arg in (record.args if isinstance(record.args, tuple) else ()))


_sql_log = logging.getLogger("odoo.sql_db")
if not any(type(f).__name__ == _DrawnNumberHeld.__name__ for f in _sql_log.filters):  # once per process
    _sql_log.addFilter(_DrawnNumberHeld())


def _normalize_vals(vals):
    if "number" in vals:
        vals["number"] = normalize_number(vals["number"])


def _join_sentences(sentences):
    """Sentences one after another: a space after a Latin full stop, none
    after an ideographic one (。), as each script writes them."""
    text = ""
    for sentence in sentences:
        text += sentence if not text or text.endswith(("\u3002", "\uff01", "\uff1f")) else " " + sentence
    return text


class BillType(models.Model):
    _name = BILL_TYPE
    _description = "Bill Type"
    _order = "number, id"
    # A many-to-one search finds a bill type by its number too; it shows its name.
    _rec_names_search = ["name", "number"]

    # Retired bill types are archived: hidden from lists and lookups, kept.
    active = fields.Boolean(default=True)
    # Set by the upgrade that made look-alike numbers one number, on the
    # records whose numbers already read like an older record's; a new number
    # clears it.
    number_kept_alike = fields.Boolean(
        string="Number reads like another's", readonly=True, copy=False,
        help="This bill type's number read like an older bill type's when the app began to refuse such numbers."
             " It was kept as it was; an administrator gives it a number of its own.")

    if SERIES < 19:
        _sql_constraints = [("number_unique", UNIQUE_NUMBER, UNIQUE_NUMBER_MESSAGE),
                            ("number_key_unique", UNIQUE_NUMBER_KEY, UNIQUE_NUMBER_MESSAGE)]
    else:
        _number_unique = models.Constraint(UNIQUE_NUMBER, UNIQUE_NUMBER_MESSAGE)
        _number_key_unique = models.Constraint(UNIQUE_NUMBER_KEY, UNIQUE_NUMBER_MESSAGE)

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
        that the person sees this message rather than the database's. Numbers
        that read the same (number_key) are the same number."""
        numbers = [n for n in numbers if n and n != NO_SEQUENCE]
        keys = [number_key(n) for n in numbers]
        twice = next((n for i, n in enumerate(numbers) if keys[i] in keys[:i]), None)
        if twice is None and numbers:
            # The key as the look-alikes' constraint indexes it, so that this
            # is one probe of that index however large the table.
            self.flush_model(["number"])
            key = SQL(NUMBER_KEY_SQL)
            self.env.cr.execute(SQL("SELECT %s FROM %s WHERE %s = ANY(%s) AND number <> %s AND id <> ALL(%s) LIMIT 1",
                                    key, SQL.identifier(self._table), key, keys, NO_SEQUENCE,
                                    list(others.ids) if others else []))
            row = self.env.cr.fetchone()
            twice = numbers[keys.index(row[0])] if row else None
        if twice is None:
            return
        if number_key(twice) in self.env.context.get(REPEATED_IN_FILE, ()):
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
        """Rows as the import dialog counts them under a column: from 1, below
        the headers, in the whole file (a batch of the dialog skips rows)."""
        skip = self.env.context.get(IMPORT_SKIP) or 0
        rows = [str(row + 1 + skip) for row in rows]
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
        refusal of a user's numbers by the rows that give one, and the numbers
        taken or given twice as one message naming each number's rows of the
        file. Odoo would show those by the batch's first row, or as "at
        multiple rows". Numbers that read the same are one number."""
        refusal = str(self._number_refusal())
        rows_of, spelled = {}, {}
        for row, number in enumerate(given):
            if number and number != NO_SEQUENCE:
                rows_of.setdefault(number_key(number), []).append(row)
                spelled.setdefault(number_key(number), number)
        about = {}
        for number in set(filter(None, given)) - {NO_SEQUENCE}:
            about[str(self._taken_error(number))] = ("taken", number_key(number))
            about[str(self._repeated_error(number))] = ("repeated", number_key(number))
        found, kept, at = {}, [], None
        for message in messages:
            text = message.get("message")
            if text == refusal:
                # From 19.0 Odoo also reports a batch's refusal by the batch's
                # first row, which may give no number.
                row = message.get("record")
                if row is not None and row < len(given) and not given[row]:
                    continue
                message.setdefault("field", "number")
            elif text in about:
                found.setdefault(about[text], None)
                at = len(kept) if at is None else at
                continue
            kept.append(message)
        if any(m.get("message") == refusal for m in messages) and not any(m.get("message") == refusal for m in kept):
            first = next((row for row, number in enumerate(given) if number), 0)
            kept.insert(0, {"type": "error", "field": "number", "record": first, "rows": {"from": first, "to": first},
                            "message": refusal})
        # However Odoo tried the rows again (19.0 undoes the rows before a
        # failing one, which then lets a later row with the same number in),
        # a number that the file gives twice is wrong: said wherever the file
        # is refused.
        if found or any(message.get("type") == "error" for message in kept):
            for key in self.env.context.get(REPEATED_IN_FILE, ()):
                found.pop(("taken", key), None)
                found.setdefault(("repeated", key), None)
        if not found:
            return kept
        found = sorted(found, key=lambda item: rows_of[item[1]][0])  # as the file has them
        rows = sorted({row for _kind, key in found for row in rows_of[key]})
        sentences = [self._in_file_sentence(kind, spelled[key], rows_of[key]) for kind, key in found]
        kept.insert(at or 0, {
            "type": "error", "field": "number", "record": rows[0], "rows": {"from": rows[0], "to": rows[-1]},
            "message": _join_sentences(sentences),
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
            given = [normalize_number(row[column]) if column < len(row) else None for row in data]
            counts = collections.Counter(number_key(n) for n in given if n and n != NO_SEQUENCE)
            context[REPEATED_IN_FILE] = tuple(key for key, count in counts.items() if count > 1)
        loading = self.with_context(**context)
        result = super(BillType, loading).load(fields, data)
        if given is not None:
            result["messages"] = loading._number_messages(result["messages"], given)
        return result

    def _create(self, data_list):
        if any(not data["stored"].get("name") for data in data_list):
            if self.env.context.get(LOADING):
                # The database's own refusal, which Odoo's import turns into
                # its message by the Name column in the user's language; made
                # here without the query that Odoo's cursor logs as an ERROR.
                self.env.cr.execute(SQL("INSERT INTO %s (name) VALUES (NULL)", SQL.identifier(self._table)),
                                    log_exceptions=False)
            # Before the database refuses it: Odoo's message for that names
            # the field by the module's own label, whatever the language.
            if SERIES >= 18:
                raise ValidationError(self.env._("A bill type's Name is required."))
            raise ValidationError(_("A bill type's Name is required."))  # pylint: disable=prefer-env-translation
        return super()._create(data_list)

    def _slash_refusal(self):
        if SERIES >= 18:
            return ValidationError(self.env._(
                "\"/\" is not a number: it marks the bill types made while the sequence was missing."))
        return ValidationError(_(  # pylint: disable=prefer-env-translation
            "\"/\" is not a number: it marks the bill types made while the sequence was missing."))

    def write(self, vals):
        _normalize_vals(vals)
        if "number" in vals and self:
            self._check_number_change(vals["number"])
            if vals["number"] == NO_SEQUENCE and any(record.number != NO_SEQUENCE for record in self):
                raise self._slash_refusal()
        if vals.get("number"):
            self._refuse_taken_numbers([vals["number"]] * len(self), others=self)
            if any(self.mapped("number_kept_alike")):
                vals = dict(vals, number_kept_alike=False)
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
            _normalize_vals(vals)
        given = [vals.get("number", _NOT_GIVEN) for vals in vals_list]
        numbers = [number for number in given if number is not _NOT_GIVEN and number]
        if numbers and not self._may_set_numbers():
            raise self._number_refusal()
        if NO_SEQUENCE in numbers:
            raise self._slash_refusal()
        self._refuse_taken_numbers(numbers)
        drawing = len(numbers) < len(vals_list)
        try:
            _drawing.active = drawing
            try:
                # The numbers drawn are checked by the database alone: a
                # number held by a record that another transaction made or
                # corrected is seen only there (and waited for there).
                with self.env.cr.savepoint():
                    records = super().create(vals_list)
                    self._refuse_numbers_past_their_width(records, given)
                    return records
            except pg_errors.ExclusionViolation:
                if not drawing:  # all given: the number is the caller's to change
                    raise
            self._restore_given(vals_list, given)
            return self._create_drawing_again(vals_list, given)
        except Exception:
            self._restore_given(vals_list, given)
            raise
        finally:
            _drawing.active = False

    @staticmethod
    def _restore_given(vals_list, given):
        """The module's create wrote the sequence's numbers into the caller's
        dicts; an import that fails as a batch tries its rows again with the
        same dicts, which would then seem to give numbers. They go back to
        what the caller gave."""
        for vals, number in zip(vals_list, given):
            if number is _NOT_GIVEN:
                vals.pop("number", None)
            else:
                vals["number"] = number

    def _create_drawing_again(self, vals_list, given):
        """A batch one of whose drawn numbers was held: each record on its own,
        a held number drawn past. The draw comes before each savepoint, so that
        a "No gap" sequence does not give the same number again when the
        insert is undone."""
        _logger.info("%s: a number drawn for a create is held; drawing again", BILL_TYPE)
        sequence = self.env["ir.sequence"]
        records = self.browse()
        for vals, number in zip(vals_list, given):
            drawn = not (number is not _NOT_GIVEN and number)
            for _attempt in range(MAX_REDRAWS if drawn else 1):
                one = dict(vals)
                if drawn:
                    one["number"] = sequence.next_by_code(BILL_TYPE) or NO_SEQUENCE
                try:
                    with self.env.cr.savepoint():
                        made = super().create([one])
                        self._refuse_numbers_past_their_width(made, [number])
                    records |= made
                    break
                except pg_errors.ExclusionViolation:
                    if not drawn:
                        raise
            else:
                if SERIES >= 18:
                    raise UserError(self.env._(
                        "The sequence of bill types gave %(count)s numbers in a row that bill types already hold."
                        " An administrator sets its Next Number past them (Settings, Technical, Sequences).",
                        count=MAX_REDRAWS))
                raise UserError(_(  # pylint: disable=prefer-env-translation
                    "The sequence of bill types gave %(count)s numbers in a row that bill types already hold."
                    " An administrator sets its Next Number past them (Settings, Technical, Sequences).",
                    count=MAX_REDRAWS))
        return records

    def _refuse_numbers_past_their_width(self, records, given):
        """Numbers are ordered as text: after BT99999 the sequence would give
        BT100000, which the list shows between BT00003 and BT99998."""
        sequence = self.env.ref("vq_base_data.seq_yv_bill_type", raise_if_not_found=False)
        if not sequence or not sequence.sudo().padding:  # unpadded: numbers of any width
            return
        width = None
        for record, number in zip(records, given):
            if number is not _NOT_GIVEN and number:
                continue
            if width is None:
                width = len(sequence.sudo().get_next_char(0))
            if record.number != NO_SEQUENCE and len(record.number) > width:
                if SERIES >= 18:
                    raise UserError(self.env._(
                        "The sequence of bill types has given its last number of %(digits)s digits (it gave"
                        " %(number)s). An administrator widens its Sequence Size (Settings, Technical, Sequences).",
                        digits=sequence.sudo().padding, number=record.number))
                raise UserError(_(  # pylint: disable=prefer-env-translation
                    "The sequence of bill types has given its last number of %(digits)s digits (it gave"
                    " %(number)s). An administrator widens its Sequence Size (Settings, Technical, Sequences).",
                    digits=sequence.sudo().padding, number=record.number))
