from . import test_app, test_bill_type, test_languages, test_numbering, test_remote_calls, test_upgrade, test_web_client
