"""Arrange one power action after a delay, cancel it, ask what is pending.

A thin layer over the pmkclock library (``libpmkclock.so``, ``pmkclock.dll``)::

    import pmkclock
    pmkclock.schedule("restart", 600)
    print(pmkclock.status().remaining_s)

There is one schedule per process: a new one replaces the pending one. What
is armed outlives this process.
"""
from __future__ import annotations

import ctypes
import datetime
import json
import numbers
import threading
from dataclasses import dataclass
from typing import Optional, Tuple, Union

from ._library import LibraryNotFoundError, load

__all__ = [
    "ACTIONS",
    "Error",
    "LibraryNotFoundError",
    "Status",
    "abort",
    "last_error",
    "schedule",
    "status",
]

ACTIONS: Tuple[str, ...] = ("shutdown", "restart", "sleep", "hibernate", "lock")

_lib, _library_path = load()

# The library's error text is one for the whole process, read after the call
# that set it. One lock around each call and its read of that text keeps a
# call on another thread from swapping its message in between. (It cannot
# guard against other code in the process that calls the library directly.)
# Reentrant, so that a signal handler that aborts, run on a thread that is
# inside one of these calls, does not wait for itself forever.
_lock = threading.RLock()

_C_INT_MIN = -(2**31)
_C_INT_MAX = 2**31 - 1

# The library's own checks, mirrored only to tell a refused request from a
# failure to arm; the message is always the library's.
_MIN_DELAY_S = 5
_MAX_DELAY_S = 86400


class Error(OSError):
    """The system could not arm the action; the message is the library's."""


@dataclass(frozen=True)
class Status:
    """What is pending, as the library reports it."""

    pending: bool
    action: Optional[str]  # None when nothing is pending
    remaining_s: int  # rounded up; 0 once the action is due
    platform: Optional[str]
    mechanism: str  # "none" when nothing is pending


def _text(raw: Optional[bytes]) -> str:
    # The library cuts its messages at a byte count, which may split a
    # character that the caller's text brought in.
    return raw.decode("utf-8", errors="replace") if raw else ""


def _last_error() -> str:
    return _text(_lib.pmk_last_error())


def _parse_status(text: bytes) -> Status:
    try:
        document = json.loads(text)
        pending = document["pending"]
        action = document["action"]
        remaining_s = document["remaining_s"]
        platform = document.get("platform")
        mechanism = document["mechanism"]
        if not (
            type(pending) is int
            and isinstance(action, str)
            and type(remaining_s) is int
            and (platform is None or isinstance(platform, str))
            and isinstance(mechanism, str)
        ):
            raise TypeError("a member of the wrong type")
    except (ValueError, TypeError, KeyError) as error:
        raise Error(f"unexpected status document {text!r}: {error}") from error
    return Status(
        pending=pending != 0,
        action=action if pending else None,
        remaining_s=remaining_s,
        platform=platform,
        mechanism=mechanism,
    )


def _status_locked() -> Status:
    pointer = _lib.pmk_status()
    if not pointer:
        raise Error(_last_error() or "pmk_status failed")
    try:
        text = ctypes.string_at(pointer)
    finally:
        _lib.pmk_free_string(pointer)
    return _parse_status(text)


def _action_bytes(action: object) -> bytes:
    if not isinstance(action, str):
        raise TypeError(f"action must be a str, not {type(action).__name__}")
    try:
        encoded = action.encode("utf-8")
    except UnicodeEncodeError as error:
        raise ValueError(f"action cannot be encoded as UTF-8: {action!r}") from error
    # The library would read only up to the NUL, so "lock\0x" would arm "lock".
    if b"\0" in encoded:
        raise ValueError(f"action holds a NUL character: {action!r}")
    return encoded


def _whole_seconds(seconds: object) -> int:
    if isinstance(seconds, datetime.timedelta):
        if seconds.microseconds != 0:
            raise ValueError(
                f"the delay must be whole seconds, not {seconds.total_seconds()!r} s "
                f"(a timedelta of {seconds})"
            )
        return seconds.days * 86400 + seconds.seconds
    if isinstance(seconds, bool) or not isinstance(seconds, numbers.Number):
        raise TypeError(
            f"seconds must be an int or a datetime.timedelta, not {type(seconds).__name__}"
        )
    if not isinstance(seconds, numbers.Integral):
        # Refused rather than rounded: the caller asked for a time we would
        # not keep.
        raise ValueError(
            f"the delay must be whole seconds, an int or a datetime.timedelta, "
            f"not {type(seconds).__name__} {seconds!r}"
        )
    return int(seconds)


def schedule(action: str, seconds: Union[int, datetime.timedelta]) -> Status:
    """Arms ``action`` (one of ``ACTIONS``) to take place after ``seconds``
    (5 to 86400), replacing whatever is pending, and returns the status.

    Raises ``ValueError`` (``TypeError`` for an argument of the wrong kind)
    when the request is refused, which leaves the pending schedule armed, and
    ``pmkclock.Error`` when the system fails to arm it, which leaves nothing
    pending.
    """
    encoded = _action_bytes(action)
    delay = _whole_seconds(seconds)
    # A delay past the C int would wrap around in the call. The library is
    # handed the nearest C int instead, which it refuses as it would the
    # delay itself, and its message is given the caller's number.
    passed = min(max(delay, _C_INT_MIN), _C_INT_MAX)
    with _lock:
        if _lib.pmk_schedule(encoded, passed) == 1:
            return _status_locked()
        message = _last_error()
    if passed != delay and message.endswith(f": {passed}"):
        message = message[: -len(str(passed))] + str(delay)
    if action not in ACTIONS or not _MIN_DELAY_S <= delay <= _MAX_DELAY_S:
        raise ValueError(message)
    raise Error(message)


def abort() -> None:
    """Disarms and forgets whatever this process has pending."""
    with _lock:
        _lib.pmk_abort()


def status() -> Status:
    """What is pending now."""
    with _lock:
        return _status_locked()


def last_error() -> str:
    """The library's last error message, or "" when there is none."""
    with _lock:
        return _last_error()
