from . import bill_type, ir_model_fields
