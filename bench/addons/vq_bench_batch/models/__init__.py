from . import bill_type_batch
