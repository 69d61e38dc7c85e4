#!/usr/bin/env python3
"""The example addon of docs/addon-authors.md, taken from the page itself, so
that what is tested is what a reader copies: each fenced code block whose info
string names a file of the addon after its language ("```python
my_doc_type/__manifest__.py") is that file, as it stands.

    addon_example.py PAGE FOLDER    writes the addon into FOLDER/my_doc_type/
"""
import pathlib
import re
import sys

ADDON = "my_doc_type"
PAGE = pathlib.Path(__file__).resolve().parent.parent / "docs" / "addon-authors.md"
# A block: its opening fence with a language and a path, its text, its closing fence.
BLOCK = re.compile(r"^```[\w+-]+[ \t]+(?P<path>\S+)[ \t]*\n(?P<text>.*?)^```[ \t]*$", re.M | re.S)


class PageError(ValueError):
    pass


def files(page=PAGE):
    """{path inside the addon: text} of the page's blocks tagged with a path
    under my_doc_type/."""
    found = {}
    for block in BLOCK.finditer(pathlib.Path(page).read_text()):
        path = pathlib.PurePosixPath(block["path"])
        if path.parts[0] != ADDON:
            continue
        inside = path.relative_to(ADDON)
        if not inside.parts or ".." in inside.parts:
            raise PageError(f"{page}: a block is tagged {path}, which names no file inside {ADDON}/")
        if str(inside) in found:
            raise PageError(f"{page}: two blocks are tagged {path}")
        found[str(inside)] = block["text"]
    if "__manifest__.py" not in found:
        raise PageError(f"{page}: no block is tagged {ADDON}/__manifest__.py")
    return found


def write(folder, page=PAGE):
    """The addon written into FOLDER/my_doc_type/ (which must not exist); its path."""
    addon = pathlib.Path(folder) / ADDON
    addon.mkdir(parents=True)
    for inside, text in files(page).items():
        (addon / inside).parent.mkdir(parents=True, exist_ok=True)
        (addon / inside).write_text(text)
    return addon


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    try:
        print(write(sys.argv[2], sys.argv[1]))
    except (PageError, OSError) as error:
        sys.exit(f"addon_example: {error}")
