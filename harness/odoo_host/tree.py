"""An Odoo source tree: its series, its addons folders, what it asks for."""
import pathlib
import re

from tools import pythons

from .report import Failed

SERIES = tuple(pythons.ODOO_SERIES)


def series_of(src):
    """From release.py's version_info, without importing Odoo."""
    release = pathlib.Path(src) / "odoo" / "release.py"
    if not release.is_file():
        raise Failed(f"{src} is not an Odoo source tree (no odoo/release.py)")
    found = re.search(r"^version_info = \((\d+), (\d+),", release.read_text(), re.M)
    return f"{found[1]}.{found[2]}" if found else ""


def debian_depends(control):
    """The python3-* names from the Depends field of Odoo's own Debian package
    (the field's lines up to the next field, comments left out)."""
    names, inside = set(), False
    for line in control.splitlines():
        if line.startswith("Depends:"):
            inside = True
        elif inside and re.match(r"[A-Z]", line):
            break
        if inside and not line.startswith("#"):
            names.update(re.findall(r"python3-[a-z0-9.-]+", line))
    return sorted(names)


class Tree:
    """An Odoo tree of a supported series, run from its odoo-bin."""

    def __init__(self, src):
        self.src = pathlib.Path(src)
        self.series = series_of(src)
        if self.series not in SERIES:
            raise Failed(f"Odoo {self.series or '(no version_info)'}: only {', '.join(SERIES)} are supported")
        self.major = int(self.series.split(".")[0])
        self.odoo_bin = self.src / "odoo-bin"

    def addons_paths(self):
        """Odoo's own addons folders; a tree whose top-level addons/ holds no
        addon (some 19.0 trees) leaves it out, which Odoo would skip with a warning."""
        paths = [self.src / "odoo" / "addons"]
        if any((self.src / "addons").glob("*/__manifest__.py")):
            paths.append(self.src / "addons")
        return paths

    def requirements(self):
        return (self.src / "requirements.txt").read_bytes()

    def debian_depends(self):
        return debian_depends((self.src / "debian" / "control").read_text())
