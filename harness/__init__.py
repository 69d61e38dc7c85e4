"""The Odoo harness: Odoo on a throwaway PostgreSQL cluster, and the runs
that drive it. One entry, `python3 -m harness COMMAND ...` (cli.py has the
usage); its parts:

  cli        the command line, and one run from its start to its clean-up
  odoo_host  one Odoo run's parts: the tree, its Python, the cluster, Odoo's
             commands, the addon's tests, upgrades and removal, the servers
             for a command, and the verdict read from Odoo's log
  load       the load run: concurrent creates through Odoo's workers
  chaos      the fault run on two servers and one database (run), the
             servers it strikes (servers), its verdict (checks), and what
             it shares with the run behind nginx (common)
  ha         the stack behind nginx (stack, with its configuration templates
             in templates/ and the Odoo addon of its browser tests in
             test_addon/), its fault run (run) and verdict (checks), the
             stack kept up by hand (up)
  rpc        a user's calls to one Odoo model, one attempt each
  processes  the commands the harness starts, each in a process group

The build and release tools it reads (the Pythons and series, the addon's
rewriting per series, the example addon's page) are the package tools.
"""
import pathlib

# The repository: the addon's source, and what `-m harness` runs from.
ROOT = pathlib.Path(__file__).resolve().parent.parent
