"""Shared set-up for the Python package's tests.

The tests run against the installed package and the library named by
PMKCLOCK_LIBRARY. Every test in this process runs in dry-run mode; the
tests that arm real helpers do it in a child process of their own, with fake
power commands first on PATH.
"""
from __future__ import annotations

import os
import subprocess
import sys
from pathlib import Path
from typing import Dict, Iterator, Mapping, Optional

import pytest

HERE = Path(__file__).resolve().parent


def pytest_configure(config: pytest.Config) -> None:
    library = os.environ.get("PMKCLOCK_LIBRARY", "")
    if not os.path.isabs(library) or not os.path.isfile(library):
        raise pytest.UsageError(
            "set PMKCLOCK_LIBRARY to the full path of the library under test"
        )
    # Nothing in this process may arm a real action, whatever a test does.
    os.environ["PMK_DRY_RUN"] = "1"


@pytest.fixture(autouse=True)
def nothing_left_pending(monkeypatch: pytest.MonkeyPatch) -> Iterator[None]:
    import pmkclock

    monkeypatch.setenv("PMK_DRY_RUN", "1")
    pmkclock.abort()
    yield
    pmkclock.abort()


@pytest.fixture
def library_path() -> str:
    return os.environ["PMKCLOCK_LIBRARY"]


def child_environment(changes: Mapping[str, Optional[str]]) -> Dict[str, str]:
    """This process's environment with `changes` made (None removes)."""
    env = dict(os.environ)
    for name, value in changes.items():
        if value is None:
            env.pop(name, None)
        else:
            env[name] = value
    env["PYTHONPATH"] = os.pathsep.join(
        [str(HERE)] + ([env["PYTHONPATH"]] if env.get("PYTHONPATH") else [])
    )
    return env


def run_python(
    code: str, changes: Mapping[str, Optional[str]], *args: str, timeout: float = 60
) -> subprocess.CompletedProcess[str]:
    """Runs `code` in a new interpreter of this one, so that it loads the
    package afresh with its own environment."""
    return subprocess.run(
        [sys.executable, "-c", code, *args],
        env=child_environment(changes),
        capture_output=True,
        text=True,
        timeout=timeout,
        check=False,
    )
