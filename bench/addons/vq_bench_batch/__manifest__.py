{
    "name": "Bill Types, batch create (benchmark reference)",
    "summary": "A bill-type model whose create takes a list: what a batch costs without the single-record adapter",
    "version": "1.0.7",
    "category": "Hidden",
    "license": "LGPL-3",
    "depends": ["base"],
    "data": ["security/ir.model.access.csv"],
    "installable": True,
}
