"""What the two fault runs share (chaos/run.py on two servers, ha/run.py
behind nginx): their arguments, the seed, the users and servers they strike
with, how an interrupt ends them, and the parts of their last line."""
import argparse
import secrets
import signal
import sys

from ..load import make_users
from ..processes import stop_all
from .servers import Servers


def arguments(command, doc, deadline, deadline_help, records_help=None):
    """The arguments both runs take; the caller adds its own."""
    p = argparse.ArgumentParser(prog=f"python3 -m harness {command}", description=doc.splitlines()[0])
    p.add_argument("db")
    p.add_argument("--clients", type=int, default=8)
    p.add_argument("--records", type=int, default=2000, help=records_help)
    p.add_argument("--seed", type=int, default=None)
    p.add_argument("--deadline", type=float, default=deadline, help=deadline_help)
    return p


def seeded(args, prefix, repeats):
    """ARGS with a seed, drawn where none was given, and said."""
    if args.seed is None:
        args.seed = secrets.randbelow(2**31)
    print(f"{prefix}: seed {args.seed} (--seed {args.seed} repeats {repeats})", flush=True)
    return args


def clients_and_servers(args):
    """The clients' users (one more for the run's own lookups) and the
    servers, followed across the restarts of every run on them."""
    return make_users(args.db, args.clients + 1), Servers.from_env(args.db)


def outcome(s):
    """What became of the records: the numbers, then the creates in doubt."""
    return ([f"{s['unique']} unique numbers", f"{s['lost']} lost", f"{s['duplicated']} duplicated"],
            [f"{s['in_doubt']} in doubt ({s['present']} present)", f"{s['unresolved']} unresolved"])


def result_line(prefix, s, through, parts):
    return f"{prefix}: {s['records']} records by {s['clients']} clients through {through}: " + ", ".join(parts)


def interrupt(signum, frame):
    raise KeyboardInterrupt(f"signal {signum}")


def entry(main, argv, prefix):
    """MAIN(ARGV), which a TERM stops as Ctrl-C does; what it started again is
    stopped on the way out, and an interrupt ends it with no verdict."""
    signal.signal(signal.SIGTERM, interrupt)
    try:
        try:
            main(argv)
        finally:
            stop_all()
    except KeyboardInterrupt as stopped:
        # The harness stops the run and cleans up; a traceback would say nothing more.
        sys.exit(f"{prefix}: stopped ({stopped or 'interrupt'}), no verdict")
