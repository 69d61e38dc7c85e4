{
    "name": "Bill Types, bare (benchmark reference)",
    "summary": "The bill-type model as a bare Odoo model: what the app's own layers are weighed against",
    "version": "1.0.8",
    "category": "Hidden",
    "license": "LGPL-3",
    "depends": ["base"],
    "data": [
        "security/ir.model.access.csv",
        "data/ir_sequence_data.xml",
    ],
    "installable": True,
}
