import contextlib
import logging
import re
import threading
import types

import psycopg2
from psycopg2 import errors as pg_errors

from odoo import _, api, fields, models, release
from odoo.exceptions import AccessError, MissingError, UserError, ValidationError
from odoo.models import MetaModel
from odoo.tools import SQL
from odoo.tools.sql import create_index

from ..number_text import NUMBER_KEY_SQL, normalize_number, number_key
from ..cbase import cbase


def _module_hook_installed(meta):
    """Whether meta.__new__ is the module's class-creation hook already, put
    there by another addon or another copy of the module: a second patch
    would run the hooks of every class made after it twice."""
    new = vars(meta).get("__new__")
    code = getattr(new, "__code__", None)
    return (code is not None and code.co_filename == "<string>" and code.co_name == "_new"
            and "_old_new" in new.__globals__)


# Once per process, whichever addon comes first (docs/addon-authors.md).
# Explicit, so that the import is visibly used (only this call reads it).
if not _module_hook_installed(MetaModel):
    cbase.patch_meta_model({"MetaModel": MetaModel})

BILL_TYPE = "yv.bill.type"
SEQUENCE_XMLID = "vq_base_data.seq_yv_bill_type"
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
NUMBER_KEY_INDEX = "yv_bill_type_number_key_index"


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


@contextlib.contextmanager
def _savepoint(cr):
    """cr.savepoint(), except where the connection itself is gone (an error
    with no SQLSTATE: the server closed it, the primary moved): nothing more
    is sent on it, since the rollback would only fail again ("cursor already
    closed", one more ERROR line) and hide the loss from Odoo's own handling."""
    savepoint = cr.savepoint()
    try:
        yield
    except psycopg2.Error as error:
        if error.pgcode is None:
            savepoint.closed = True
        else:
            savepoint.close(rollback=True)
        raise
    except BaseException:
        savepoint.close(rollback=True)
        raise
    savepoint.close(rollback=False)


def _gave(number):
    """Whether the caller gave a number: the module's create draws for none,
    for an empty one, and for a key left out."""
    return number is not _NOT_GIVEN and bool(number)


def _normalize_vals(vals):
    if "number" in vals:
        vals["number"] = normalize_number(vals["number"])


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
        string="Number reads like another's", readonly=True, copy=False, index="btree_not_null",
        help="This bill type's number read like an older bill type's when the app began to refuse such numbers."
             " It was kept as it was; an administrator gives it a number of its own.")

    if SERIES < 19:
        _sql_constraints = [("number_unique", UNIQUE_NUMBER, UNIQUE_NUMBER_MESSAGE),
                            ("number_key_unique", UNIQUE_NUMBER_KEY, UNIQUE_NUMBER_MESSAGE)]
    else:
        _number_unique = models.Constraint(UNIQUE_NUMBER, UNIQUE_NUMBER_MESSAGE)
        _number_key_unique = models.Constraint(UNIQUE_NUMBER_KEY, UNIQUE_NUMBER_MESSAGE)

    def init(self):
        result = super().init()
        # What the check of given numbers looks keys up in. The look-alikes'
        # constraint has an index on the key too, but a partial one, and
        # PostgreSQL keeps no statistics for a partial index's expression:
        # for a batch's keys the planner would guess most of the table and
        # scan it, working out every row's key.
        create_index(self.env.cr, NUMBER_KEY_INDEX, self._table, [NUMBER_KEY_SQL])
        return result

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

    def _refuse_taken_numbers(self, numbers, others=None):
        """Refuses numbers given twice, or already held by a record outside `others`
        (archived ones included), naming the number; before the row is written, so
        that the person sees this message rather than the database's. Numbers
        that read the same (number_key) are the same number."""
        numbers = [n for n in numbers if n and n != NO_SEQUENCE]
        keys = [number_key(n) for n in numbers]
        twice = next((n for i, n in enumerate(numbers) if keys[i] in keys[:i]), None)
        if twice is None and numbers:
            self.flush_model(["number"])
            self.env.cr.execute(self._held_keys_query(keys, list(others.ids) if others else []))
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

    def _held_keys_query(self, keys, others_ids):
        """The first of KEYS that a bill type outside OTHERS_IDS holds: one probe
        of the key's index per key, however large the table; the look-alikes
        kept by an upgrade are in that index too."""
        key = SQL(NUMBER_KEY_SQL)
        return SQL("SELECT %s FROM %s WHERE %s = ANY(%s) AND number <> %s AND id <> ALL(%s) LIMIT 1",
                   key, SQL.identifier(self._table), key, keys, NO_SEQUENCE, others_ids)

    def _(self, source, *args, **kwargs):
        """A text of the app in the language of the call: Odoo's env._ from
        18.0 (which 19.0's checks ask for), its _() on 17.0, which has no
        env._. Named _ so that Odoo's export finds the texts."""
        if SERIES >= 18:
            return self.env._(source, *args, **kwargs)
        return _(source, *args, **kwargs)  # pylint: disable=prefer-env-translation

    def _taken_error(self, number):
        return ValidationError(self._("The number %s is already used by another bill type.", number))

    def _repeated_error(self, number):
        return ValidationError(self._("The number %s is given to more than one bill type.", number))

    def _may_set_numbers(self):
        return self.env.su or self.env.user.has_group("vq_base_data.group_bill_type_manager")

    def _number_refusal(self):
        return AccessError(self._("Only the app's administrators may give or change a bill type's Number."))

    def _check_number_change(self, number):
        """A number changes only by an app administrator's hand (or the system's),
        and never to none: documents refer to bill types by it."""
        if not self._may_set_numbers() and any(record.number != number for record in self):
            raise self._number_refusal()
        if not number:
            raise ValidationError(self._("A bill type's Number cannot be emptied."))

    def copy_data(self, default=None):
        vals_list = super().copy_data(default=default)
        if "name" not in (default or {}):
            for record, vals in zip(self, vals_list):
                vals["name"] = self._("%s (copy)", record.name)
        return vals_list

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
            raise ValidationError(self._("A bill type's Name is required."))
        return super()._create(data_list)

    def _slash_refusal(self):
        return ValidationError(self._(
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
        numbers = [number for number in given if _gave(number)]
        if numbers and not self._may_set_numbers():
            raise self._number_refusal()
        if NO_SEQUENCE in numbers:
            raise self._slash_refusal()
        self._refuse_taken_numbers(numbers)
        if len(numbers) == len(vals_list):
            # Every number given, and checked above: none to draw again, so
            # no savepoint to go back to.
            return super().create(vals_list)
        try:
            _drawing.active = True
            try:
                # The numbers drawn are checked by the database alone: a
                # number held by a record that another transaction made or
                # corrected is seen only there (and waited for there).
                with _savepoint(self.env.cr):
                    records = super().create(vals_list)
                    self._refuse_numbers_past_their_width(records, given)
                    return records
            except pg_errors.ExclusionViolation:
                _logger.info("%s: a number drawn for a create is held; drawing again", BILL_TYPE)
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
        sequence = self.env["ir.sequence"]
        records = self.browse()
        for vals, number in zip(vals_list, given):
            drawn = not _gave(number)
            for _attempt in range(MAX_REDRAWS if drawn else 1):
                one = dict(vals)
                if drawn:
                    one["number"] = sequence.next_by_code(BILL_TYPE) or NO_SEQUENCE
                try:
                    with _savepoint(self.env.cr):
                        made = super().create([one])
                        self._refuse_numbers_past_their_width(made, [number])
                    records |= made
                    break
                except pg_errors.ExclusionViolation:
                    if not drawn:
                        raise
            else:
                raise UserError(self._(
                    "The sequence of bill types gave %(count)s numbers in a row that bill types already hold."
                    " An administrator sets its Next Number past them (Settings, Technical, Sequences).",
                    count=MAX_REDRAWS))
        return records

    def _refuse_numbers_past_their_width(self, records, given):
        """Numbers are ordered as text: after BT99999 the sequence would give
        BT100000, which the list shows between BT00003 and BT99998."""
        drawn = [record.number for record, number in zip(records, given)
                 if not _gave(number) and record.number != NO_SEQUENCE]
        if not drawn:
            return
        # Odoo caches the lookup of the sequence's external id, and the draw
        # has just read the sequence's fields: no query on this path.
        sequence_id = self.env["ir.model.data"]._xmlid_to_res_model_res_id(SEQUENCE_XMLID)[1]
        sequence = self.env["ir.sequence"].sudo().browse(sequence_id)
        try:
            padding = sequence_id and sequence.padding
        except MissingError:  # deleted meanwhile: drawn from another sequence of the code
            return
        if not padding:  # unpadded: numbers of any width
            return
        # A number past its width holds a run of more digits than the padding;
        # only then is the sequence's full width (prefix and suffix, dates
        # filled in) worth working out.
        suspects = [number for number in drawn if re.search(r"\d{%d}" % (padding + 1), number)]
        if not suspects:
            return
        width = len(sequence.get_next_char(0))
        longer = next((number for number in suspects if len(number) > width), None)
        if longer:
            raise UserError(self._(
                "The sequence of bill types has given its last number of %(digits)s digits (it gave"
                " %(number)s). An administrator widens its Sequence Size (Settings, Technical, Sequences).",
                digits=padding, number=longer))
