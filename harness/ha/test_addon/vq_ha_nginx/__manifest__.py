# Loaded server-wide (--load) by the harness's browser run through nginx only;
# never installed.
{
    "name": "Browser tests through nginx",
    "version": "1.0",
    "depends": ["web"],
    "license": "LGPL-3",
    "installable": True,
}
