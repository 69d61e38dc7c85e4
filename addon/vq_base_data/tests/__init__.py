from . import test_app, test_bill_type, test_remote_calls, test_web_client
