import sys

from .cli import entry

entry(sys.argv[1:])
