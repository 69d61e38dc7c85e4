from . import bill_type
