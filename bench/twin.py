"""The addon's plain-Python twin, made from the addon's own folder at bench time.

    twin.py ADDON_DIR OUT
        OUT/vq_base_data_py: ADDON_DIR (a series' folder of `make addon`) with
        the compiled module's three calls written out as the statements that
        the module runs for them (the raw-string blocks of src/main.cpp), and
        the addon's name changed; everything else is the app as it ships.

The twin installs in a database of its own (both apps in one database would
stack their extensions of ir.sequence, ir.model.fields and the import, and each
side would pay the other's), so only the addon's technical name must differ:
its xml ids, the files it reads by path and its asset paths follow the name.
The model, its table and its sequence keep theirs.

Each call `cbase.NAME({"key": value, ...})`, an expression statement, becomes
`key = value` for each key whose value is another name, then the block's
statements at the call's indentation: the block reads only its namespace and
the builtins, so in place it reads the same objects. The generator refuses,
naming what it met, any other shape: a call not made that way, a function it
does not know or meets twice, a block reading a name that its namespace lacks,
or a name the rewrite binds that the call's scope already uses.
"""
import argparse
import ast
import builtins
import re
import shutil
import symtable
import sys
import textwrap
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent

ADDON, TWIN = "vq_base_data", "vq_base_data_py"
# Not the app's: the binaries and their loader, and the addon's tests (of the
# compiled module); the tours under static/ stay, the manifest names them.
LEFT_OUT = ("*.so", "__pycache__", "*.pyc")
TESTS = "tests"
LOADER = Path("cbase.py")
TEXT = {".py", ".xml", ".csv", ".js", ".po", ".pot", ".rst", ".html"}
OWN_NAME = re.compile(rf"\b{ADDON}\b")
# patch_meta_model's namespace holds its argument's MetaModel alone; the two
# others' namespace is their argument.
ONLY_KEYS = {"patch_meta_model": ("MetaModel",)}


class Refused(Exception):
    pass


def blocks(main_cpp=ROOT / "src" / "main.cpp"):
    """{function name: block text} as src/main.cpp defines them: each function
    of one py::object taking the block that its body runs."""
    source = main_cpp.read_text(encoding="utf-8")
    texts = dict(re.findall(r'const char (\w+_block)\[\] = R"\((.*?)\)";', source, re.S))
    found = {}
    for name, body in re.findall(r"py::none (\w+)\(py::object obj\) \{\n(.*?)\n\}", source, re.S):
        run = re.findall(r"run_block\((\w+), ns\);", body)
        if len(run) != 1 or run[0] not in texts:
            raise Refused(f"{main_cpp}: {name} does not run one of its blocks")
        whole = "py::dict ns(std::move(obj));" in body
        if whole == (name in ONLY_KEYS):
            raise Refused(f"{main_cpp}: {name} no longer builds its namespace as the twin writes it out")
        found[name] = textwrap.dedent(texts[run[0]]).strip("\n")
    if not found:
        raise Refused(f"{main_cpp}: no module function running a block")
    return found


def _free_and_bound(block):
    """The names that the block reads from its namespace (or the builtins),
    at its own level or from a def inside it, and the names it binds there."""
    top = symtable.symtable(block, "<block>", "exec")
    bound = {s.get_name() for s in top.get_symbols() if s.is_assigned() or s.is_imported() or s.is_namespace()}
    read, tables = set(), [top]
    while tables:
        table = tables.pop()
        tables.extend(table.get_children())
        for sym in table.get_symbols():
            if sym.is_referenced() and (table is top or sym.is_global()):
                read.add(sym.get_name())
    # __class__: the cell that the compiler gives a def calling super().
    return read - bound - {"__class__"}, bound


def _scope_of(tree, stmt):
    """The innermost function holding STMT, or the module."""
    scope = tree
    for node in ast.walk(tree):
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)) and any(n is stmt for n in ast.walk(node)):
            if scope is tree or any(n is node for n in ast.walk(scope)):
                scope = node
    return scope


def _names_in(node, leaving_out):
    skip = {id(n) for n in ast.walk(leaving_out)}
    names = {n.id for n in ast.walk(node) if isinstance(n, ast.Name) and id(n) not in skip}
    if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef)):
        names |= {a.arg for a in ast.walk(node.args) if isinstance(a, ast.arg)}
    return names


def rewrite(path, source, texts, seen):
    """SOURCE with its module calls written out, and the loader's import gone;
    SEEN collects the functions rewritten."""
    tree = ast.parse(source, str(path))
    lines = source.splitlines(keepends=True)
    edits = []  # (first line, last line, replacement), 1-based, inclusive
    for node in ast.walk(tree):
        if isinstance(node, ast.ImportFrom) and node.module and node.module.split(".")[-1] == "cbase":
            if node.level == 0 or [a.name for a in node.names] != ["cbase"] or node.names[0].asname:
                raise Refused(f"{path}:{node.lineno}: the module is imported otherwise than `from ..cbase import cbase`")
            edits.append((node.lineno, node.end_lineno, ""))
        if not (isinstance(node, ast.Attribute) and isinstance(node.value, ast.Name) and node.value.id == "cbase"):
            continue
        stmt = next((s for s in ast.walk(tree) if isinstance(s, ast.Expr) and isinstance(s.value, ast.Call)
                     and s.value.func is node), None)
        if stmt is None:
            raise Refused(f"{path}:{node.lineno}: cbase.{node.attr} is used otherwise than as a call statement")
        call = stmt.value
        if node.attr not in texts:
            raise Refused(f"{path}:{node.lineno}: cbase.{node.attr} is not a function of src/main.cpp")
        if node.attr in seen:
            raise Refused(f"{path}:{node.lineno}: cbase.{node.attr} is called a second time")
        if (len(call.args) != 1 or call.keywords or not isinstance(call.args[0], ast.Dict)
                or not all(isinstance(k, ast.Constant) and isinstance(k.value, str) for k in call.args[0].keys)):
            raise Refused(f"{path}:{node.lineno}: cbase.{node.attr} is not given a dict with names for keys")
        seen.add(node.attr)
        given = {k.value: v for k, v in zip(call.args[0].keys, call.args[0].values)}
        keys = ONLY_KEYS.get(node.attr, tuple(given))
        missing = [k for k in keys if k not in given]
        if missing:
            raise Refused(f"{path}:{node.lineno}: cbase.{node.attr} is not given {', '.join(missing)}")
        block = texts[node.attr]
        free, bound = _free_and_bound(block)
        unknown = sorted(free - set(keys) - set(dir(builtins)))
        if unknown:
            raise Refused(f"src/main.cpp: the block of {node.attr} reads {', '.join(unknown)},"
                          f" which its namespace ({', '.join(keys)}) does not hold")
        bindings = [f"{k} = {ast.unparse(given[k])}" for k in keys
                    if not (isinstance(given[k], ast.Name) and given[k].id == k)]
        # A def takes its __module__ from the module's __name__, whatever a
        # local of that name holds: such a key has no place to be bound.
        dunder = [b.split(" = ")[0] for b in bindings if b.startswith("__")]
        if dunder:
            raise Refused(f"{path}:{node.lineno}: cbase.{node.attr} is given {', '.join(dunder)}"
                          f" other than the scope's own, which cannot be written out in place")
        scope = _scope_of(tree, stmt)
        # At module level every function of the file may read a global.
        used = _names_in(scope, stmt) if scope is not tree else _names_in(tree, stmt)
        clash = sorted((bound | {b.split(" = ")[0] for b in bindings}) & used)
        if clash:
            raise Refused(f"{path}:{node.lineno}: writing out cbase.{node.attr} would bind {', '.join(clash)},"
                          f" which its scope already uses")
        indent = " " * stmt.col_offset
        text = "\n".join(bindings + [f"# cbase.{node.attr}'s statements, as src/main.cpp has them.", block])
        edits.append((stmt.lineno, stmt.end_lineno, textwrap.indent(text, indent) + "\n"))
    for first, last, text in sorted(edits, reverse=True):
        lines[first - 1:last] = [text]
    out = "".join(lines)
    ast.parse(out, str(path))
    return out


def make(addon_dir, out, main_cpp=ROOT / "src" / "main.cpp"):
    addon_dir, texts = Path(addon_dir), blocks(Path(main_cpp))
    if not (addon_dir / "__manifest__.py").is_file() or not (addon_dir / LOADER).is_file():
        raise Refused(f"{addon_dir} is not the addon's folder (no __manifest__.py or {LOADER})")
    target = Path(out) / TWIN
    shutil.rmtree(target, ignore_errors=True)
    left_out = shutil.ignore_patterns(*LEFT_OUT)

    def ignore(folder, names):
        return set(left_out(folder, names)) | ({TESTS} if Path(folder) == addon_dir else set())
    shutil.copytree(addon_dir, target, ignore=ignore)
    (target / LOADER).unlink()
    seen = set()
    for path in sorted(target.rglob("*")):
        if not path.is_file() or path.suffix not in TEXT:
            continue
        text = path.read_text(encoding="utf-8")
        if path.suffix == ".py":
            text = rewrite(path.relative_to(target), text, texts, seen)
        path.write_text(OWN_NAME.sub(TWIN, text), encoding="utf-8")
    if seen != set(texts):
        raise Refused(f"{addon_dir}: the module's calls of {', '.join(sorted(set(texts) - seen))} were not found")
    for path in target.rglob("*.py"):
        if "cbase" in {n.id for n in ast.walk(ast.parse(path.read_text(encoding="utf-8"))) if isinstance(n, ast.Name)}:
            raise Refused(f"{path}: still uses the compiled module")
    manifest = target / "__manifest__.py"
    text, n = re.subn(r'("name": ")([^"]*)(")', r"\g<1>\g<2> (plain-Python twin)\g<3>", manifest.read_text(), count=1)
    if n != 1:
        raise Refused(f"{manifest}: no name")
    manifest.write_text(text)
    return target


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("addon_dir")
    parser.add_argument("out")
    args = parser.parse_args()
    try:
        print(f"twin: {make(args.addon_dir, args.out)} from {args.addon_dir}")
    except Refused as error:
        sys.exit(f"twin: {error}")


if __name__ == "__main__":
    main()
