#!/usr/bin/env python3
"""Checks that docs/internals.md still describes the tracked tree.

- Every path that the file map's first column names is tracked (a file, or a
  folder that holds tracked files).
- Every folder that holds C or C++ sources is named in the map, itself or
  through a file in it; a folder of other files (Python, data, fixtures) may
  be covered by a folder above it that the map names.
- The include rules that the page states hold: the core includes nothing of
  a platform folder, src/win/ and src/linux/ never include each other, and
  the tools reach a platform folder only through its published header.

  check-internals-map.py [--self-test] [ROOT]

ROOT is a git checkout (the current folder unless given). --self-test runs
the checks on a small tree with known faults first, so that the check cannot
pass by finding nothing; the normal run does that too before the real one.
"""
from __future__ import annotations

import os
import re
import subprocess
import sys
import tempfile

C_SOURCES = (".c", ".cpp", ".h")
PUBLISHED = {"linux/pmk_published.h", "win/pmk_published.h"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.MULTILINE)


def tracked_files(root: str) -> list[str]:
    out = subprocess.run(["git", "-C", root, "ls-files", "-z"], check=True,
                         capture_output=True).stdout
    return [p for p in out.decode().split("\0") if p and os.path.exists(os.path.join(root, p))]


TOP = ("include/", "src/", "tools/", "tests/", "bindings/", "bench/", "scripts/", "cmake/",
       "docs/", "po/", ".ci/", ".github/")


def named_paths(page: str) -> list[str]:
    """The paths of the file map's first column. A bare suffix (`.cpp`) is
    the name before it with that suffix; any other name that does not start
    at the top of the tree (`pending_posix.cpp`, `gtk/`) is in the folder of
    the row's first path (that path itself when it is a folder)."""
    section = page.split("## The file map", 1)
    if len(section) < 2:
        raise SystemExit("check-internals-map: docs/internals.md has no '## The file map' section")
    names: list[str] = []
    for line in section[1].splitlines():
        if line.startswith("## "):
            break
        if not line.startswith("| `"):
            continue
        first_cell = line.split("|")[1]
        row = re.findall(r"`([^`]+)`", first_cell)
        if not row:
            continue
        base = row[0]
        names.append(base)
        folder = base if base.endswith("/") else os.path.dirname(base) + "/"
        for name in row[1:]:
            if name.startswith("."):
                names.append(re.sub(r"\.[^./]+$", "", names[-1]) + name)
            elif name.startswith(TOP):
                names.append(name)
            else:
                names.append(folder + name)
    return names


def map_faults(files: list[str], names: list[str]) -> list[str]:
    faults = []
    folders = {os.path.dirname(f) for f in files}
    every_folder = set()
    for folder in folders:
        while folder:
            every_folder.add(folder)
            folder = os.path.dirname(folder)
    tracked = set(files)
    for name in names:
        path = name.rstrip("/")
        if name.endswith("/"):
            if path not in every_folder:
                faults.append(f"the map names {name}, which holds no tracked file")
        elif path not in tracked:
            faults.append(f"the map names {name}, which is not a tracked file")

    named_folders = {n.rstrip("/") for n in names if n.endswith("/")}
    named_folders |= {os.path.dirname(n) for n in names if not n.endswith("/")}
    for folder in sorted(folders):
        if not folder or folder.startswith((".", "docs")):
            continue
        holds_c = any(f.endswith(C_SOURCES) and os.path.dirname(f) == folder for f in files)
        if folder in named_folders:
            continue
        covered = any(folder.startswith(n + "/") for n in named_folders)
        if holds_c or not covered:
            faults.append(f"{folder}/ is not in the map")
    return faults


def include_faults(root: str, files: list[str]) -> list[str]:
    faults = []
    for path in files:
        if not path.endswith(C_SOURCES):
            continue
        with open(os.path.join(root, path), encoding="utf-8", errors="replace") as f:
            includes = INCLUDE.findall(f.read())
        for name in includes:
            platform = name.split("/", 1)[0] if "/" in name else None
            if platform not in ("linux", "win"):
                continue
            if path.startswith("src/") and "/" not in path[len("src/"):] and \
                    path != "src/pmk_posix.cpp" and path != "src/pmk_win.cpp":
                faults.append(f"{path} (the core) includes {name}")
            elif path.startswith("src/linux/") and platform == "win" or \
                    path.startswith("src/win/") and platform == "linux":
                faults.append(f"{path} includes {name}, of the other platform")
            elif path.startswith("tools/") and name not in PUBLISHED:
                faults.append(f"{path} includes {name}; the tools include only "
                              f"{' and '.join(sorted(PUBLISHED))} of a platform folder")
    return faults


def check(root: str) -> list[str]:
    with open(os.path.join(root, "docs", "internals.md"), encoding="utf-8") as f:
        page = f.read()
    files = tracked_files(root)
    return map_faults(files, named_paths(page)) + include_faults(root, files)


def self_test() -> None:
    """A tree with one fault of each kind, and the faults that must be found."""
    tree = {
        "docs/internals.md": "## The file map\n\n| Path | What |\n|---|---|\n"
                             "| `src/pmkclock.cpp` | core |\n| `src/gone.cpp` | gone |\n"
                             "| `tools/common/when.h`, `.cpp`, `status.h` | common |\n"
                             "| `bindings/python/` | the package |\n| `old/` | gone |\n",
        "src/pmkclock.cpp": '#include "linux/pmk_clock.h"\n',
        "src/linux/pmk_clock.h": '#include "win/pmk_win32.h"\n',
        "tools/common/when.h": "", "tools/common/when.cpp": '#include "linux/pmk_published.h"\n',
        "tools/common/status.h": '#include "linux/pmk_pidfd.h"\n',
        "tools/pmkctl/main.cpp": "",
        "bindings/python/src/pmkclock/__init__.py": "",
    }
    expected = {
        "the map names src/gone.cpp, which is not a tracked file",
        "the map names old/, which holds no tracked file",
        "src/linux/ is not in the map",
        "tools/pmkctl/ is not in the map",
        "src/pmkclock.cpp (the core) includes linux/pmk_clock.h",
        "src/linux/pmk_clock.h includes win/pmk_win32.h, of the other platform",
        "tools/common/status.h includes linux/pmk_pidfd.h; the tools include only "
        "linux/pmk_published.h and win/pmk_published.h of a platform folder",
    }
    with tempfile.TemporaryDirectory() as root:
        for path, text in tree.items():
            os.makedirs(os.path.join(root, os.path.dirname(path)), exist_ok=True)
            with open(os.path.join(root, path), "w", encoding="utf-8") as f:
                f.write(text)
        subprocess.run(["git", "-C", root, "init", "-q"], check=True)
        subprocess.run(["git", "-C", root, "add", "-A"], check=True)
        found = set(check(root))
    if found != expected:
        missed = "\n  ".join(sorted(expected - found)) or "(none)"
        extra = "\n  ".join(sorted(found - expected)) or "(none)"
        raise SystemExit(f"check-internals-map: the self-test failed\nmissed:\n  {missed}\n"
                         f"found besides:\n  {extra}")
    print(f"check-internals-map: the self-test found all {len(expected)} known faults", flush=True)


def main() -> int:
    args = sys.argv[1:]
    only_self_test = "--self-test" in args
    args = [a for a in args if a != "--self-test"]
    self_test()
    if only_self_test:
        return 0
    root = args[0] if args else "."
    faults = check(root)
    for fault in faults:
        print(f"check-internals-map: {fault}", file=sys.stderr)
    if faults:
        print("check-internals-map: mend docs/internals.md's file map (or the include)",
              file=sys.stderr)
        return 1
    print("check-internals-map: the file map and the include rules match the tree")
    return 0


if __name__ == "__main__":
    sys.exit(main())
