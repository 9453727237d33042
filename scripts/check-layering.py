#!/usr/bin/env python3
"""Fails on an include that goes up or sideways between the modules of src/.

    scripts/check-layering.py [source root, default: src/ beside this script]

Every `#include "..."` of a file under src/ names a path from src/; the
folder it starts with is the included module. A module may include its own
files and those of the modules below it: the ones LOWER names, and theirs in
turn. docs/ARCHITECTURE.md draws the same table.
"""
import pathlib
import re
import sys

# module: the modules right below it (what it may include, with theirs).
LOWER = {
    "cloud/errs": [],
    "platform": ["cloud/errs"],
    "cloud/logwriter": ["platform"],
    "cloud/tasks": ["cloud/logwriter"],
    "ezjson": ["cloud/logwriter"],
    # Boost.JSON, which it reads through, is compiled into ezjson's library.
    "cloud/ezjson": ["ezjson"],
    "http": ["cloud/tasks"],
    "rpt_to_html": ["ezjson"],
    "jsonapp": ["http", "rpt_to_html"],
    "tarnhttp": ["jsonapp", "cloud/ezjson"],
    "tarn_velk": ["tarnhttp"],
}

INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"')
SOURCE_SUFFIXES = {".h", ".hpp", ".cpp", ".cc", ".ipp"}


def below(module, seen=None):
    """Every module that `module` may include, itself left out."""
    seen = set() if seen is None else seen
    for lower in LOWER[module]:
        if lower not in seen:
            seen.add(lower)
            below(lower, seen)
    return seen


def module_of(path):
    """The module a path from src/ lies in (the longest folder that is one)."""
    parts = pathlib.PurePosixPath(path).parts
    for n in range(len(parts) - 1, 0, -1):
        name = "/".join(parts[:n])
        if name in LOWER:
            return name
    return None


def check(root):
    allowed = {m: below(m) | {m} for m in LOWER}
    faults = []
    for file in sorted(root.rglob("*")):
        if file.suffix not in SOURCE_SUFFIXES or not file.is_file():
            continue
        rel = file.relative_to(root).as_posix()
        includer = module_of(rel)
        if includer is None:
            faults.append(f"src/{rel}: lies in no module of the table")
            continue
        for number, line in enumerate(file.read_text(errors="replace").splitlines(), 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            included = module_of(match.group(1))
            if included is None:
                faults.append(f'src/{rel}:{number}: "{match.group(1)}" names no module (paths start at src/)')
            elif included not in allowed[includer]:
                faults.append(f'src/{rel}:{number}: {includer} includes "{match.group(1)}" of {included}, '
                              f"which is not below it (below {includer}: "
                              f"{', '.join(sorted(below(includer))) or 'nothing'})")
    return faults


def main():
    root = pathlib.Path(sys.argv[1]) if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent / "src"
    faults = check(root)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"layering: {len(faults)} include(s) against the order of modules", file=sys.stderr)
        return 1
    print("layering: every include goes to the module itself or below it")
    return 0


if __name__ == "__main__":
    sys.exit(main())
