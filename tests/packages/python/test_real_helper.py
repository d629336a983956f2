"""The package over the real Linux backend: helpers that really wait and
fire, with fake `systemctl` and `loginctl` first on PATH that append their
name and arguments to a log. Each host is a child process of its own, so
that nothing here runs outside dry-run mode."""
from __future__ import annotations

import json
import os
import signal
import subprocess
import sys
import time
from pathlib import Path
from typing import Dict, List, Optional

import pytest

from conftest import child_environment, run_python
from linux_processes import group_members, process_info

COMMANDS = {
    "shutdown": "systemctl poweroff",
    "restart": "systemctl reboot",
    "sleep": "systemctl suspend",
    "hibernate": "systemctl hibernate",
    "lock": "loginctl lock-session",
}

# Arms one action, reports the status and the helper it started, and leaves
# (or aborts first, when asked).
HOST = """
import dataclasses, json, os, sys
import pmkclock
from linux_processes import children_of, group_members, process_info

status = pmkclock.schedule(sys.argv[1], int(sys.argv[2]))
helpers = children_of(os.getpid())
report = {"status": dataclasses.asdict(status), "helpers": helpers,
          "groups": [process_info(h).pgrp for h in helpers],
          "error": pmkclock.last_error()}
if sys.argv[3] == "abort":
    report["members_before"] = group_members(helpers[0]) if helpers else []
    pmkclock.abort()
    report["after"] = dataclasses.asdict(pmkclock.status())
    # Killed members not yet reaped by init read as zombies ("Z").
    report["live_after"] = [m for m in (group_members(helpers[0]) if helpers else [])
                            if getattr(process_info(m), "state", "Z") != "Z"]
    report["helper_after"] = process_info(helpers[0]) if helpers else None
print(json.dumps(report))
"""


class FakePowerCommands:
    """A folder with fake `systemctl` and `loginctl` that log their runs."""

    def __init__(self, folder: Path) -> None:
        folder.mkdir(parents=True)
        self.folder = folder
        self.log_path = folder / "power.log"
        body = f'#!/bin/sh\necho "$(basename "$0") $*" >> \'{self.log_path}\'\n'
        for name in ("systemctl", "loginctl"):
            script = folder / name
            script.write_text(body)
            script.chmod(0o755)

    def environment(self) -> Dict[str, Optional[str]]:
        return {
            "PATH": f"{self.folder}{os.pathsep}{os.environ.get('PATH', '/usr/bin:/bin')}",
            "PMK_DRY_RUN": None,
            # Nothing listens there: the host's own bus is never asked.
            "DBUS_SYSTEM_BUS_ADDRESS": f"unix:path={self.folder}/no-bus",
            "XDG_SESSION_ID": None,
        }

    def log(self) -> List[str]:
        try:
            return self.log_path.read_text().splitlines()
        except FileNotFoundError:
            return []

    def wait_for_log(self, lines: int, limit_s: float) -> List[str]:
        give_up = time.monotonic() + limit_s
        while len(self.log()) < lines and time.monotonic() < give_up:
            time.sleep(0.05)
        return self.log()


def group_after_kill(group: int) -> List[int]:
    members = group_members(group)
    give_up = time.monotonic() + 2
    while members and time.monotonic() < give_up:
        time.sleep(0.02)
        members = group_members(group)
    return members


def kill_leftover(helper: int, fake: FakePowerCommands) -> None:
    """Kills a helper that a failed test left waiting, and only ours: its
    PATH starts with the fake folder."""
    try:
        environment = Path(f"/proc/{helper}/environ").read_bytes().split(b"\0")
    except OSError:
        return
    ours = f"PATH={fake.folder}{os.pathsep}".encode()
    if any(variable.startswith(ours) for variable in environment):
        os.killpg(helper, signal.SIGKILL)


def test_each_action_fires_its_command_after_the_delay(tmp_path: Path) -> None:
    fakes = {a: FakePowerCommands(tmp_path / a) for a in COMMANDS}
    hosts = {
        action: subprocess.Popen(
            [sys.executable, "-c", HOST, action, "5", "leave"],
            env=child_environment(fakes[action].environment()),
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            text=True,
        )
        for action in COMMANDS
    }
    reports = {}
    try:
        for action, host in hosts.items():
            out, err = host.communicate(timeout=30)
            assert host.returncode == 0, err
            reports[action] = json.loads(out)
        for action, report in reports.items():
            assert report["status"] == {
                "pending": True,
                "action": action,
                "remaining_s": 5,
                "platform": "linux",
                "mechanism": "helper",
            }
            assert report["error"] == ""
            # One helper, leading a session and group of its own, so that it
            # outlives the host that has just left.
            assert len(report["helpers"]) == 1
            assert report["groups"] == report["helpers"]
            assert fakes[action].log() == []  # nothing before the delay

        for action, command in COMMANDS.items():
            assert fakes[action].wait_for_log(1, 20) == [command]
    finally:
        for action, report in reports.items():
            for helper in report["helpers"]:
                kill_leftover(helper, fakes[action])


def test_abort_ends_the_helper_and_nothing_fires(tmp_path: Path) -> None:
    fake = FakePowerCommands(tmp_path / "fake")
    started = time.monotonic()
    result = run_python(HOST, fake.environment(), "shutdown", "5", "abort")
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    try:
        assert report["status"]["mechanism"] == "helper"
        assert len(report["helpers"]) == 1
        helper = report["helpers"][0]
        assert helper in report["members_before"]
        assert report["after"] == {
            "pending": False,
            "action": None,
            "remaining_s": 0,
            "platform": "linux",
            "mechanism": "none",
        }
        # The whole group is dead at once and the helper reaped, not left a
        # zombie; the orphans among the group are gone once init reaps them.
        assert report["live_after"] == []
        assert report["helper_after"] is None
        assert group_after_kill(helper) == []

        time.sleep(max(0.0, started + 6.5 - time.monotonic()))
        assert fake.log() == []
    finally:
        for helper in report["helpers"]:
            kill_leftover(helper, fake)


FAILING_HOST = """
import dataclasses, errno, json, os, pmkclock
os.environ["PMK_DRY_RUN"] = "1"
pmkclock.schedule("lock", 600)
del os.environ["PMK_DRY_RUN"]
try:
    pmkclock.schedule("restart", 60)
except pmkclock.Error as error:
    print(json.dumps({"message": str(error), "is_os_error": isinstance(error, OSError),
                      "last_error": pmkclock.last_error(),
                      "after": dataclasses.asdict(pmkclock.status()),
                      "expected": "posix_spawn helper failed (%d)" % errno.EAGAIN}))
"""


def test_a_failure_to_arm_is_an_error_with_the_library_message(tmp_path: Path) -> None:
    preload = os.environ.get("PMKCLOCK_TEST_FAILING_SPAWN")
    if not preload:
        pytest.fail("set PMKCLOCK_TEST_FAILING_SPAWN to a preload whose posix_spawn fails")
    fake = FakePowerCommands(tmp_path / "fake")
    result = run_python(FAILING_HOST, {**fake.environment(), "LD_PRELOAD": preload})
    assert result.returncode == 0, result.stderr
    report = json.loads(result.stdout)
    assert report["message"] == report["expected"] == report["last_error"]
    assert report["is_os_error"] is True
    # The earlier schedule was disarmed before the failed one: nothing pending.
    assert report["after"]["pending"] is False
    assert report["after"]["mechanism"] == "none"
