from . import bill_type, bill_type_import, default_access, ir_model_fields
