"""Numbers are stored as a person reads them from this version on (NFKC, no
characters that show nothing, no surrounding spaces), and the database
refuses numbers that read the same (case and spaces aside). Stored numbers
are brought to that form where that makes them like no other; numbers that
read like an older record's stay as they are, named in the log and marked
(number_kept_alike), which leaves them out of the database's constraint (the
older one stays in it): nothing is deleted or renumbered, and no new
look-alike can be stored."""
import logging
import pathlib
import runpy
import types

from odoo.tools import SQL

_logger = logging.getLogger(__name__)


def _number_text():
    """number_text.py's names, run from its file: the addon's package would
    import its models."""
    path = pathlib.Path(__file__).resolve().parent.parent.parent / "number_text.py"
    return types.SimpleNamespace(**runpy.run_path(str(path)))


def migrate(cr, version):
    if not version:
        return
    text = _number_text()
    # Only numbers that are not plain printable ASCII can change, and only
    # those or numbers differing in case or spaces can read alike: the rest
    # of a large table is not read into memory.
    key = SQL(text.NUMBER_KEY_SQL)
    cr.execute(SQL("""
        SELECT id, number FROM yv_bill_type
         WHERE number <> '/' AND (number ~ '[^!-~]' OR %s IN (
               SELECT %s FROM yv_bill_type WHERE number <> '/' GROUP BY 1 HAVING count(*) > 1))
    """, key, key))
    candidates = cr.fetchall()
    keys = sorted({text.number_key(text.normalize_number(number)) for _id, number in candidates})
    cr.execute(SQL("SELECT id, number FROM yv_bill_type WHERE number <> '/' AND %s = ANY(%s)", key, keys))
    held = {}
    for record_id, number in set(cr.fetchall()) | set(candidates):
        held.setdefault(text.number_key(text.normalize_number(number)), []).append((record_id, number))
    changed, kept = 0, []
    for key in sorted(held):
        records = sorted(held[key])
        if len(records) > 1:
            kept += [record_id for record_id, _number in records[1:]]
            _logger.warning("vq_base_data %s: bill types whose numbers read the same: %s. Kept as they are; an"
                            " administrator gives all but the first a number of their own.", version,
                            ", ".join(f"{number!r} (id {record_id})" for record_id, number in records))
            continue
        (record_id, number), = records
        if text.normalize_number(number) != number:
            cr.execute("UPDATE yv_bill_type SET number = %s WHERE id = %s", [text.normalize_number(number), record_id])
            changed += 1
    if kept:
        cr.execute("ALTER TABLE yv_bill_type ADD COLUMN IF NOT EXISTS number_kept_alike boolean")
        cr.execute("UPDATE yv_bill_type SET number_kept_alike = true WHERE id = ANY(%s)", [kept])
    if changed:
        _logger.info("vq_base_data %s: %d stored numbers written as they read", version, changed)
