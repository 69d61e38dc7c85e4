"""A bill type's number as a person reads it. No Odoo here: the migrations
load this file on its own, before the addon's models exist."""
import unicodedata

# Characters that show nothing, as pasted numbers carry them: zero-width
# spaces and joiners, the word joiner, the byte-order mark, the soft hyphen,
# and the direction marks.
_INVISIBLE = dict.fromkeys(map(ord, "\u200b\u200c\u200d\u2060\ufeff\u00ad\u200e\u200f"
                                    "\u202a\u202b\u202c\u202d\u202e\u2066\u2067\u2068\u2069"))

# The key of number_key, as the database's constraint on look-alikes computes it.
NUMBER_KEY_SQL = r"lower(regexp_replace(number, '\s', '', 'g'))"


def normalize_number(number):
    """What is given, as it is stored: the web client trims what is typed, RPC
    and imports do not; full-width and other compatibility forms are their
    plain letters and digits (NFKC), and what shows nothing is no part of it."""
    if not isinstance(number, str):
        return number
    return unicodedata.normalize("NFKC", number).translate(_INVISIBLE).strip()


def number_key(number):
    """Numbers with the same key read the same: case and spaces aside."""
    return "".join(number.split()).lower()
