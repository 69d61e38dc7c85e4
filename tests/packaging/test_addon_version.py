"""The addon's version against the last release's. An addon whose files changed
since a release must say it is newer: pip leaves an installed wheel of the
same version as it is ("already installed with the same version"), Apps shows
the same version before and after, and Odoo's -u runs no migration keyed on
it. And the changelog says what each version brings."""
import ast
import re
import shutil
import subprocess

import pytest

from conftest import ROOT

pytestmark = pytest.mark.skipif(shutil.which("git") is None, reason="no git here to read the release's files")

# The last release: 1.0.9 (17.0, 18.0 and 19.0).
LAST_RELEASE = "b55bca6"
ADDON = "addon/vq_base_data"


def git(repo, *args):
    return subprocess.run(["git", "-C", str(repo), *args], capture_output=True, text=True)


def version(manifest_text):
    return tuple(int(part) for part in ast.literal_eval(manifest_text)["version"].split("."))


def stale_version(repo, release, addon=ADDON):
    """Why the addon in REPO's work tree is not a version after RELEASE's
    (None where it is, or where its files are those of RELEASE)."""
    changed = git(repo, "diff", "--name-only", release, "--", addon).stdout.split()
    changed += git(repo, "ls-files", "--others", "--exclude-standard", "--", addon).stdout.split()
    old = git(repo, "show", f"{release}:{addon}/__manifest__.py")
    assert old.returncode == 0, old.stderr
    then, now = version(old.stdout), version((repo / addon / "__manifest__.py").read_text())
    if now < then:
        return f"the addon's version {now} is older than {release}'s {then}"
    if changed and now == then:
        return f"{len(changed)} files of the addon changed since {release} ({', '.join(changed[:5])}), its version is still {now}"
    return None


def in_history(repo, commit):
    return git(repo, "merge-base", "--is-ancestor", commit, "HEAD").returncode == 0


def test_the_addon_changed_since_the_last_release_carries_a_newer_version():
    if git(ROOT, "rev-parse", "--git-dir").returncode:
        pytest.skip(f"{ROOT} is not a git clone: the last release's files cannot be read")
    if not in_history(ROOT, LAST_RELEASE):
        pytest.skip(f"the last release {LAST_RELEASE} is not in this clone's history (a shallow clone?)")
    assert stale_version(ROOT, LAST_RELEASE) is None


@pytest.fixture
def released(tmp_path):
    """A repository whose commit "release" has an addon at 17.0's 1.0.7."""
    addon = tmp_path / ADDON
    (addon / "models").mkdir(parents=True)
    (addon / "__manifest__.py").write_text('{\n    # a comment, as the real one has\n    "version": "1.0.7",\n}\n')
    (addon / "models" / "bill_type.py").write_text("NUMBER = 1\n")
    (tmp_path / "README.md").write_text("readme\n")
    for args in (["init", "-q"], ["add", "."],
                 ["-c", "user.name=t", "-c", "user.email=t@t", "commit", "-q", "-m", "release"], ["tag", "release"]):
        assert git(tmp_path, *args).returncode == 0
    return tmp_path


def set_version(repo, text):
    manifest = repo / ADDON / "__manifest__.py"
    manifest.write_text(re.sub(r'"version": "[0-9.]+"', f'"version": "{text}"', manifest.read_text()))


@pytest.mark.parametrize("change,new_version,fault", [
    (None, "1.0.7", None),  # the release itself
    ("README.md", "1.0.7", None),  # outside the addon
    ("models/bill_type.py", "1.0.7", "changed since release"),  # an addon file edited
    ("migrations/1.0.8/pre-migrate.py", "1.0.7", "changed since release"),  # a new file, not yet added
    ("models/bill_type.py", "1.0.8", None),
    ("models/bill_type.py", "1.1.0", None),
    (None, "1.0.6", "older than release"),
])
def test_stale_version(released, change, new_version, fault):
    if change:
        path = released / change if change == "README.md" else released / ADDON / change
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("changed\n")
    set_version(released, new_version)
    found = stale_version(released, "release")
    assert (found is None) if fault is None else (fault in found), found


def test_the_changelog_tells_this_version():
    """Its first section is the manifest's version, with what changed and what
    an upgrading administrator does."""
    now = ast.literal_eval((ROOT / ADDON / "__manifest__.py").read_text())["version"]
    text = (ROOT / "CHANGELOG.md").read_text()
    sections = re.split(r"^## ", text, flags=re.M)[1:]
    headings = [section.split("\n", 1)[0] for section in sections]
    assert headings and headings[0].split()[0] == now, f"the manifest says {now}, the changelog's sections {headings}"
    assert "Upgrading" in sections[0] and "What changed" in sections[0]
