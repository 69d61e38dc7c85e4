from . import test_bill_type, test_remote_calls
