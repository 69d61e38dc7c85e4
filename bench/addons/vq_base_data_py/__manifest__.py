{
    "name": "Bill Types (plain Python, for benchmarks)",
    "summary": "The vq_base_data model written as ordinary Python: the other side of make bench-odoo",
    "version": "1.0.7",
    "category": "Hidden",
    "license": "LGPL-3",
    "depends": ["base"],
    "data": [
        "security/ir.model.access.csv",
        "data/ir_sequence_data.xml",
    ],
    "installable": True,
}
