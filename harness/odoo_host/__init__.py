"""One Odoo run of the harness, in its parts:

  tree        an Odoo source tree: its series, its addons, what it asks for
  python      the Python that runs Odoo (a venv on the run's interpreter, or
              Debian's python3 packages)
  made        folders made once for all runs, under a lock
  debian      Debian's packages that a run needs
  user        the unprivileged user that PostgreSQL and Odoo run as
  folders     the run's folders, and what crosses between root and that user
  cluster     the throwaway PostgreSQL cluster
  commands    Odoo's configuration and commands
  suite       the addon's tests and tours, the upgrade, the translation template
  upgrade     the upgrades from earlier releases
  removal     the README's removal of the app, and its card
  example     the example addon of docs/addon-authors.md, installed and driven
              over XML-RPC
  serve       Odoo's HTTP servers for a command (load, chaos, bench)
  verdict     whether a run of the addon's tests passed
  log_checks  what a run's log and export must show (python3 -m harness checks)
  report      what it says, and how a run fails
"""
