"""The import of bill types: what the import dialog shows about a file's
Number column. Odoo's import reports by the batch's first row, or "at
multiple rows"; a person needs each number's rows of the file, by the column."""
import collections

from odoo import api, models

from ..number_text import normalize_number, number_key
from .bill_type import BILL_TYPE, IMPORT_SKIP, LOADING, NO_SEQUENCE, REPEATED_IN_FILE


def _join_sentences(sentences):
    """Sentences one after another: a space after a Latin full stop, none
    after an ideographic one (。), as each script writes them."""
    text = ""
    for sentence in sentences:
        text += sentence if not text or text.endswith(("\u3002", "\uff01", "\uff1f")) else " " + sentence
    return text


class BillTypeImport(models.Model):
    _inherit = BILL_TYPE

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
        result = super(BillTypeImport, loading).load(fields, data)
        if given is not None:
            result["messages"] = loading._number_messages(result["messages"], given)
        return result

    def _rows_text(self, rows):
        """Rows as the import dialog counts them under a column: from 1, below
        the headers, in the whole file (a batch of the dialog skips rows)."""
        skip = self.env.context.get(IMPORT_SKIP) or 0
        rows = [str(row + 1 + skip) for row in rows]
        if len(rows) == 1:
            return rows[0]
        return self._("%(rows)s and %(row)s", rows=", ".join(rows[:-1]), row=rows[-1])

    def _in_file_sentence(self, kind, number, rows):
        """What is wrong with a number of the file, and on which of its rows."""
        if kind == "taken" and len(rows) == 1:
            return self._("The number %(number)s on row %(row)s is already used by another bill type.",
                          number=number, row=self._rows_text(rows))
        return self._("The number %(number)s is given to more than one bill type, on rows %(rows)s.",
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
