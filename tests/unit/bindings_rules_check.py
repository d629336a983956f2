#!/usr/bin/env python3
"""The Python and npm packages repeat the library's action words and delay
bounds (to tell a refused request from a failure to arm, and for their
types). They must say what src/pmk_rules.h says: this reads all of them from
the sources and compares.

  bindings_rules_check.py SOURCE_DIR
"""
from __future__ import annotations

import ast
import os
import re
import sys


def read(root: str, path: str) -> str:
    with open(os.path.join(root, path), encoding="utf-8") as f:
        return f.read()


def one(pattern: str, text: str, where: str) -> str:
    found = re.search(pattern, text, re.DOTALL | re.MULTILINE)
    if found is None:
        raise SystemExit(f"bindings_rules_check: cannot find {pattern!r} in {where}")
    return found.group(1)


def rules(root: str) -> tuple[list[str], int, int]:
    text = read(root, "src/pmk_rules.h")
    words = re.findall(r'"([a-z]+)"', one(r"action_words\s*=\s*\{(.*?)\};", text, "pmk_rules.h"))
    low = int(one(r"min_delay_s\s*=\s*(\d+);", text, "pmk_rules.h"))
    high = int(one(r"max_delay_s\s*=\s*(\d+);", text, "pmk_rules.h"))
    return words, low, high


def bindings(root: str) -> dict[str, tuple[list[str], int | None, int | None]]:
    python = read(root, "bindings/python/src/pmkclock/__init__.py")
    node = read(root, "bindings/node/index.js")
    types = read(root, "bindings/node/index.d.ts")
    return {
        "bindings/python/src/pmkclock/__init__.py": (
            list(ast.literal_eval(one(r"^ACTIONS\b[^=]*=\s*(\(.*?\))", python, "__init__.py"))),
            int(one(r"^_MIN_DELAY_S\s*=\s*(\d+)", python, "__init__.py")),
            int(one(r"^_MAX_DELAY_S\s*=\s*(\d+)", python, "__init__.py"))),
        "bindings/node/index.js": (
            re.findall(r"'([a-z]+)'", one(r"const ACTIONS = Object\.freeze\(\[(.*?)\]\)", node,
                                          "index.js")),
            int(one(r"const MIN_DELAY_S = (\d+);", node, "index.js")),
            int(one(r"const MAX_DELAY_S = (\d+);", node, "index.js"))),
        "bindings/node/index.d.ts": (
            re.findall(r"'([a-z]+)'", one(r"export type Action = (.*?);", types, "index.d.ts")),
            None, None),
    }


def main() -> int:
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    words, low, high = rules(root)
    if len(words) != 5 or low <= 0 or high <= low:
        print(f"bindings_rules_check: read {words}, {low}..{high} from pmk_rules.h; "
              "the reader is broken", file=sys.stderr)
        return 1
    faults = []
    for where, (their_words, their_low, their_high) in bindings(root).items():
        if their_words != words:
            faults.append(f"{where}: action words {their_words}, the library's are {words}")
        if their_low is not None and (their_low, their_high) != (low, high):
            faults.append(f"{where}: delay bounds {their_low}..{their_high}, "
                          f"the library's are {low}..{high}")
    for fault in faults:
        print(f"bindings_rules_check: {fault}", file=sys.stderr)
    if not faults:
        print(f"bindings_rules_check: both packages say {', '.join(words)} and {low}..{high}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
