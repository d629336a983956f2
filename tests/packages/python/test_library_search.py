"""How the package finds the library: PMKCLOCK_LIBRARY, then a library
shipped next to the package, then the system's; and what it says when none
can be had. Each case imports the package afresh in a child process."""
from __future__ import annotations

import json
import os
import shutil
from pathlib import Path

import pytest

import pmkclock
from conftest import run_python

IMPORT = """
import json, pmkclock
print(json.dumps({"path": pmkclock._library_path,
                  "status": pmkclock.schedule("lock", 60).mechanism}))
"""

FAILED_IMPORT = """
import json
try:
    import pmkclock
except ImportError as error:
    print(json.dumps({"type": type(error).__name__,
                      "message": str(error)}))
else:
    print(json.dumps({"loaded": pmkclock._library_path}))
"""


@pytest.fixture
def package_copy(tmp_path: Path) -> Path:
    """A copy of the installed package, in a folder of its own on the path, so
    that a library can be put next to it (or not)."""
    folder = tmp_path / "site"
    shutil.copytree(Path(pmkclock.__file__).parent, folder / "pmkclock")
    return folder


def outcome(code: str, changes: dict) -> dict:
    result = run_python(code, changes)
    assert result.returncode == 0, result.stderr
    return json.loads(result.stdout)


def test_the_variable_names_the_library(library_path: str) -> None:
    assert outcome(IMPORT, {})["path"] == library_path


def test_a_library_next_to_the_package_is_found(package_copy: Path, library_path: str) -> None:
    shipped = package_copy / "pmkclock" / "libpmkclock.so.0"
    shutil.copyfile(library_path, shipped)
    found = outcome(IMPORT, {"PMKCLOCK_LIBRARY": None, "PYTHONPATH": str(package_copy)})
    assert found == {"path": str(shipped), "status": "stub"}


def test_the_variable_comes_before_a_shipped_library(package_copy: Path, library_path: str) -> None:
    (package_copy / "pmkclock" / "libpmkclock.so.0").write_text("not a library")
    found = outcome(IMPORT, {"PYTHONPATH": str(package_copy)})
    assert found["path"] == library_path


def loaded_c_library() -> str:
    """The full path of the C library this process has loaded."""
    with open("/proc/self/maps", encoding="utf-8") as maps:
        for line in maps:
            path = line.split()[-1]
            if os.path.basename(path).startswith("libc.so"):
                return path
    raise AssertionError("no C library in /proc/self/maps")


@pytest.mark.parametrize(
    "setting, says",
    [
        ("{tmp}/missing/libpmkclock.so", "{tmp}/missing/libpmkclock.so"),
        ("{tmp}/site/pmkclock/__init__.py", "{tmp}/site/pmkclock/__init__.py"),  # not a library
        ("libpmkclock.so", "must be a full path"),  # never looked up from here
        ("{libc}", "{libc} is not the pmkclock library"),
    ],
)
def test_a_library_that_cannot_be_loaded_is_an_import_error(
    tmp_path: Path, package_copy: Path, library_path: str, setting: str, says: str
) -> None:
    # A library sits in the current directory: it is never taken instead.
    shutil.copyfile(library_path, tmp_path / "libpmkclock.so")
    names = {"tmp": tmp_path, "libc": loaded_c_library()}
    failed = outcome(
        f"import os; os.chdir({str(tmp_path)!r})\n" + FAILED_IMPORT,
        {"PMKCLOCK_LIBRARY": setting.format(**names), "PYTHONPATH": str(package_copy)},
    )
    assert failed["type"] == "LibraryNotFoundError"
    assert says.format(**names) in failed["message"]


def system_has_a_library() -> bool:
    """Whether dlopen finds a pmkclock library of the machine's own, asked in
    a new interpreter (this one has the library under test loaded, which a
    load by its name would give back)."""
    probe = run_python("import ctypes; ctypes.CDLL('libpmkclock.so.0')", {"PMKCLOCK_LIBRARY": None})
    return probe.returncode == 0


def test_no_library_anywhere_says_where_it_looked(tmp_path: Path, package_copy: Path) -> None:
    if system_has_a_library():
        pytest.skip("this machine has a pmkclock library of its own")
    failed = outcome(FAILED_IMPORT, {"PMKCLOCK_LIBRARY": None, "PYTHONPATH": str(package_copy)})
    assert failed["type"] == "LibraryNotFoundError"
    message = failed["message"]
    assert "PMKCLOCK_LIBRARY (not set)" in message
    assert str(package_copy / "pmkclock" / "libpmkclock.so.0") in message
    assert "the system's libraries (libpmkclock.so.0: " in message


# Every event by which Python starts another program.
PROCESS_EVENTS = ("subprocess.Popen", "os.posix_spawn", "os.exec", "os.fork", "os.system",
                  "os.spawn", "os.forkpty")

WATCHED_IMPORT = """
import json, os, sys
started = []
def watch(event, args):
    if event in {events!r}:
        started.append([event, str(args[0]) if args else ""])
sys.addaudithook(watch)
os.chdir({cwd!r})
try:
    import pmkclock
    loaded = pmkclock._library_path
except ImportError as error:
    loaded = None
print(json.dumps({{"started": started, "loaded": loaded}}))
"""


def test_the_import_starts_no_program(tmp_path: Path, package_copy: Path) -> None:
    """With neither the variable nor a shipped library, the system's library
    is looked for without starting a program: ctypes.util.find_library would
    run gcc, cc and ld through PATH, and an empty entry there is the current
    directory, where these would be found."""
    cwd = tmp_path / "cwd"
    cwd.mkdir()
    ran = tmp_path / "ran"
    for name in ("ld", "gcc", "cc", "ldconfig", "objdump"):
        planted = cwd / name
        planted.write_text(f"#!/bin/sh\necho {name} >> '{ran}'\nexit 1\n")
        planted.chmod(0o755)
    watched = outcome(
        WATCHED_IMPORT.format(events=PROCESS_EVENTS, cwd=str(cwd)),
        {
            "PMKCLOCK_LIBRARY": None,
            "PYTHONPATH": str(package_copy),
            "PATH": ":" + os.environ.get("PATH", "/usr/bin:/bin"),
        },
    )
    assert watched["started"] == []
    assert not ran.exists(), ran.read_text()
    assert watched["loaded"] is None or os.path.dirname(watched["loaded"]) != str(cwd)
