"""The package's interface in dry-run mode: what it arms, reports and refuses."""
from __future__ import annotations

import dataclasses
import datetime
import fractions
import importlib.resources
from decimal import Decimal

import pytest

import pmkclock

RANGE = "in_seconds out of range (5..86400): "


def test_actions_are_the_five_words() -> None:
    assert pmkclock.ACTIONS == ("shutdown", "restart", "sleep", "hibernate", "lock")


def test_nothing_pending_reads_as_none() -> None:
    assert pmkclock.status() == pmkclock.Status(
        pending=False, action=None, remaining_s=0, platform="linux", mechanism="none"
    )
    assert pmkclock.last_error() == ""


@pytest.mark.parametrize("action", pmkclock.ACTIONS)
def test_dry_run_arms_each_action_and_abort_forgets_it(action: str) -> None:
    armed = pmkclock.Status(
        pending=True, action=action, remaining_s=600, platform="linux", mechanism="stub"
    )
    assert pmkclock.schedule(action, 600) == armed
    assert pmkclock.status() == armed
    assert pmkclock.last_error() == ""

    assert pmkclock.abort() is None
    assert pmkclock.status().pending is False
    assert pmkclock.status().action is None


def test_status_is_a_frozen_typed_record() -> None:
    status = pmkclock.schedule("lock", 5)
    assert type(status.pending) is bool and type(status.remaining_s) is int
    with pytest.raises(dataclasses.FrozenInstanceError):
        status.pending = False  # type: ignore[misc]


def test_countdown_rounds_up_and_a_new_schedule_replaces_the_old() -> None:
    pmkclock.schedule("hibernate", 86400)
    assert pmkclock.status().remaining_s == 86400
    assert pmkclock.schedule("sleep", 5).action == "sleep"
    assert pmkclock.status().remaining_s in (4, 5)


@pytest.mark.parametrize(
    "delay, remaining",
    [
        (datetime.timedelta(minutes=10), 600),
        (datetime.timedelta(seconds=5), 5),
        (datetime.timedelta(days=1), 86400),
        (datetime.timedelta(hours=1, seconds=1, milliseconds=0), 3601),
    ],
)
def test_timedelta_of_whole_seconds(delay: datetime.timedelta, remaining: int) -> None:
    assert pmkclock.schedule("restart", delay).remaining_s == remaining


@pytest.mark.parametrize(
    "action, seconds, message",
    [
        ("nap", 600, "invalid action: nap"),
        ("", 600, "invalid action: "),
        ("Shutdown", 600, "invalid action: Shutdown"),
        (" lock", 600, "invalid action:  lock"),
        ("nap", 4, "invalid action: nap"),  # the word is checked before the delay
        ("nap", 2**40, "invalid action: nap"),
        ("ménage", 600, "invalid action: ménage"),  # crosses as UTF-8 and back
        ("restart", 4, RANGE + "4"),
        ("restart", 0, RANGE + "0"),
        ("restart", -1, RANGE + "-1"),
        ("restart", 86401, RANGE + "86401"),
        ("restart", -(2**31), RANGE + "-2147483648"),
        ("restart", 2**31 - 1, RANGE + "2147483647"),
        ("restart", datetime.timedelta(seconds=4), RANGE + "4"),
        ("restart", datetime.timedelta(days=-1), RANGE + "-86400"),
        ("restart", datetime.timedelta(days=1, seconds=1), RANGE + "86401"),
    ],
)
def test_refusals_carry_the_library_message_and_keep_the_pending_schedule(
    action: str, seconds: int, message: str
) -> None:
    before = pmkclock.schedule("lock", 3600)
    with pytest.raises(ValueError) as refused:
        pmkclock.schedule(action, seconds)
    assert type(refused.value) is ValueError
    assert str(refused.value) == message
    assert pmkclock.last_error() == message
    assert pmkclock.status().action == before.action == "lock"
    assert pmkclock.status().mechanism == "stub"


@pytest.mark.parametrize(
    "seconds",
    [
        2**31,
        2**32 + 600,
        2**64 + 600,
        -(2**31) - 1,
        -(2**64) + 600,
        datetime.timedelta(days=999999999),
    ],
    ids=repr,
)
def test_a_delay_past_the_c_int_is_refused_not_wrapped_around(seconds: object) -> None:
    # 2**32 + 600 wrapped into a C int would be a valid 600.
    before = pmkclock.schedule("lock", 3600)
    with pytest.raises(ValueError) as refused:
        pmkclock.schedule("restart", seconds)  # type: ignore[arg-type]
    total = seconds if isinstance(seconds, int) else int(seconds.total_seconds())
    assert str(refused.value) == RANGE + str(total)
    # The library's own text names the nearest C int, which it was handed.
    assert pmkclock.last_error() == RANGE + ("2147483647" if total > 0 else "-2147483648")
    assert pmkclock.status().action == before.action


def test_a_long_refused_action_is_cut_by_the_library() -> None:
    with pytest.raises(ValueError) as refused:
        pmkclock.schedule("x" * 600, 600)
    assert str(refused.value) == "invalid action: " + "x" * 495
    # Cut in the middle of a two-byte character: still a message, not a
    # decoding error.
    with pytest.raises(ValueError) as refused:
        pmkclock.schedule("é" * 300, 600)
    assert str(refused.value) == "invalid action: " + "é" * 247 + "\ufffd"


@pytest.mark.parametrize(
    "seconds",
    [
        600.0,
        5.5,
        float("nan"),
        float("inf"),
        Decimal(600),
        fractions.Fraction(600),
        600 + 0j,
        datetime.timedelta(seconds=5, microseconds=1),
        datetime.timedelta(seconds=600.5),
        datetime.timedelta(microseconds=-1),
    ],
    ids=repr,
)
def test_a_delay_that_is_not_whole_seconds_is_refused_not_rounded(seconds: object) -> None:
    before = pmkclock.schedule("lock", 3600)
    with pytest.raises(ValueError, match="whole seconds"):
        pmkclock.schedule("restart", seconds)  # type: ignore[arg-type]
    assert pmkclock.status().action == before.action


@pytest.mark.parametrize(
    "action, seconds",
    [
        (None, 600),
        (b"lock", 600),
        (5, 600),
        ("lock", "600"),
        ("lock", None),
        ("lock", True),  # a bool is no delay
        ("lock", False),
        ("lock", [600]),
    ],
    ids=repr,
)
def test_arguments_of_the_wrong_kind_are_type_errors(action: object, seconds: object) -> None:
    pmkclock.schedule("lock", 3600)
    with pytest.raises(TypeError):
        pmkclock.schedule(action, seconds)  # type: ignore[arg-type]
    assert pmkclock.status().action == "lock"


@pytest.mark.parametrize(
    "action, reason",
    [
        ("lock\udc80", "cannot be encoded as UTF-8"),
        ("\ud800", "cannot be encoded as UTF-8"),
        ("lock\0", "NUL"),  # the library would read "lock" and arm it
        ("restart\0nap", "NUL"),
    ],
    ids=repr,
)
def test_an_action_that_cannot_cross_as_utf8_text_is_a_value_error(action: str, reason: str) -> None:
    with pytest.raises(ValueError, match=reason):
        pmkclock.schedule(action, 600)
    assert pmkclock.status().pending is False


def test_a_successful_schedule_or_abort_empties_the_error_text() -> None:
    with pytest.raises(ValueError):
        pmkclock.schedule("nap", 600)
    pmkclock.status()
    assert pmkclock.last_error() == "invalid action: nap"  # a status call leaves it
    pmkclock.abort()
    assert pmkclock.last_error() == ""
    with pytest.raises(ValueError):
        pmkclock.schedule("lock", 4)
    pmkclock.schedule("lock", 5)
    assert pmkclock.last_error() == ""


def test_the_package_is_typed() -> None:
    assert importlib.resources.files("pmkclock").joinpath("py.typed").is_file()
    assert issubclass(pmkclock.Error, OSError)
    assert issubclass(pmkclock.LibraryNotFoundError, ImportError)


@pytest.mark.parametrize(
    "document, expected",
    [
        (
            b'{"pending":1,"action":"restart","remaining_s":600,"platform":"windows","mechanism":"shutdown.exe"}',
            pmkclock.Status(True, "restart", 600, "windows", "shutdown.exe"),
        ),
        (
            b'{"pending":0,"action":"","remaining_s":0,"platform":"windows","mechanism":"none"}',
            pmkclock.Status(False, None, 0, "windows", "none"),
        ),
        # A backend without a platform name leaves the member out.
        (
            b'{"pending":1,"action":"lock","remaining_s":0,"mechanism":"helper"}',
            pmkclock.Status(True, "lock", 0, None, "helper"),
        ),
    ],
)
def test_status_documents_of_every_shape_are_read(document: bytes, expected: pmkclock.Status) -> None:
    assert pmkclock._parse_status(document) == expected


@pytest.mark.parametrize(
    "document",
    [
        b"",
        b"{",
        b"[]",
        b'{"pending":1,"action":"lock","remaining_s":0}',
        b'{"pending":true,"action":"lock","remaining_s":0,"mechanism":"helper"}',
        b'{"pending":1,"action":"lock","remaining_s":"0","mechanism":"helper"}',
    ],
)
def test_a_document_of_another_shape_is_an_error(document: bytes) -> None:
    with pytest.raises(pmkclock.Error, match="unexpected status document"):
        pmkclock._parse_status(document)
