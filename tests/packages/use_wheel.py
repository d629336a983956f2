"""Run from a folder outside the checkout with the wheel installed and
nothing else to find: pmkclock must load the library the wheel carries, and
a dry-run schedule must work."""
import ctypes.util
import os
import sys

for variable in ("PMKCLOCK_LIBRARY", "LD_LIBRARY_PATH"):
    assert variable not in os.environ, f"{variable} is set"
assert ctypes.util.find_library("pmkclock") is None, \
    "a pmkclock library is installed on the system; the wheel's would not be shown to load"
assert os.environ.get("PMK_DRY_RUN") == "1", "run in dry-run mode"

import pmkclock  # noqa: E402

folder = os.path.dirname(pmkclock.__file__)
assert folder.startswith(sys.prefix + os.sep), f"pmkclock imported from {folder}, not the venv"
shipped = os.path.join(folder, "libpmkclock.so.0")
with open("/proc/self/maps", encoding="utf-8") as maps:
    mapped = {line.split()[-1] for line in maps if "libpmkclock" in line}
assert mapped == {shipped}, f"mapped {mapped}, expected only {shipped}"

status = pmkclock.schedule("lock", 60)
assert (status.pending, status.action, status.mechanism) == (True, "lock", "stub"), status
assert 59 <= status.remaining_s <= 60, status
pmkclock.abort()
assert not pmkclock.status().pending
print(f"use_wheel: pmkclock loaded {shipped} and armed a dry-run lock")
