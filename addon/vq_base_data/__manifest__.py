{
    "name": "Bill Types",
    "summary": "Bill-type base data: a numbered code and a name, defined by the vq_base_data_cbase module",
    "version": "1.0.7",
    "category": "Hidden",
    "license": "LGPL-3",
    "depends": ["base"],
    "data": [
        "security/ir.model.access.csv",
        "data/ir_sequence_data.xml",
        "views/bill_type_views.xml",
    ],
    "installable": True,
}
