"""What the harness says, and how a run fails."""
import pathlib
import sys


class Failed(Exception):
    """The run failed; the message says why."""


def say(message):
    print(f"harness: {message}", file=sys.stderr, flush=True)


def tail(path, lines, only=None):
    """The last LINES lines of the log PATH (those matching ONLY), to stderr."""
    try:
        text = pathlib.Path(path).read_text(errors="replace").splitlines()
    except OSError:
        return
    if only is not None:
        text = [line for line in text if only.search(line)]
    for line in text[-lines:]:
        print(line, file=sys.stderr)
