{
    "name": "Bill Types",
    "summary": "Bill types as base data: a name, and a code numbered from a sequence",
    # The series goes in front when the addon is laid out for one (make addon).
    "version": "1.0.10",
    "category": "Base Data",
    "author": "vq_base_data_cbase",
    "maintainers": ["vq_base_data_cbase"],
    # The licence's text: LICENSE, beside this file in each series' folder.
    "license": "LGPL-3",
    # base_import: the import offers a bill type's Number to every user (wizards/base_import.py).
    "depends": ["base", "base_import"],
    "data": [
        "security/groups.xml",
        "security/ir_model_access.xml",
        "data/ir_sequence_data.xml",
        "views/bill_type_views.xml",
        "data/default_access.xml",
    ],
    "assets": {
        "web.assets_tests": ["vq_base_data/static/tests/tours/*.js"],
    },
    "application": True,
    "installable": True,
}
