"""What the tests need to see of real processes, read from /proc."""
from __future__ import annotations

import os
from typing import List, NamedTuple, Optional


class ProcessInfo(NamedTuple):
    pid: int
    state: str  # "R", "S", "Z", ...
    ppid: int
    pgrp: int


def process_info(pid: int) -> Optional[ProcessInfo]:
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8", errors="replace") as file:
            text = file.read()
    except OSError:
        return None
    # The command name is in parentheses and may itself hold blanks or ')'.
    fields = text[text.rindex(")") + 2 :].split()
    return ProcessInfo(pid, fields[0], int(fields[1]), int(fields[2]))


def all_processes() -> List[ProcessInfo]:
    found = []
    for name in os.listdir("/proc"):
        if name.isdigit():
            info = process_info(int(name))
            if info is not None:
                found.append(info)
    return found


def children_of(parent: int) -> List[int]:
    return [p.pid for p in all_processes() if p.ppid == parent]


def group_members(pgrp: int) -> List[int]:
    return [p.pid for p in all_processes() if p.pgrp == pgrp]
