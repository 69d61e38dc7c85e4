"""The upgrade has made the index on the numbers' key (the model's init). Its
statistics come with the table's next ANALYZE, and until then the check of an
import's batch of numbers would scan the table: they are gathered now."""
import logging

_logger = logging.getLogger(__name__)


def migrate(cr, version):
    if not version:
        return
    cr.execute("ANALYZE yv_bill_type")
    _logger.info("vq_base_data %s: statistics gathered for the index on the numbers' key", version)
