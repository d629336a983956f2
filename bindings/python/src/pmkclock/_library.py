"""Finding and loading the pmkclock library, and declaring its five functions."""
from __future__ import annotations

import ctypes
import ctypes.util
import os
import sys
from typing import Any, List, Optional

LIBRARY_VARIABLE = "PMKCLOCK_LIBRARY"

# pmkclock builds for Windows and Linux only.
if sys.platform == "win32":
    _SHIPPED_NAME = "pmkclock.dll"
else:
    _SHIPPED_NAME = "libpmkclock.so.0"  # by its SONAME, as a wheel carries it
    # The system's library by its SONAME, left to dlopen's own search.
    _SYSTEM_NAME = "libpmkclock.so.0"

_PACKAGE_FOLDER = os.path.dirname(os.path.abspath(__file__))

# On Windows the DLL's folder stays on the DLL search path for as long as the
# package is loaded: closing the handle would take it off again.
_dll_directory: Optional[Any] = None


class LibraryNotFoundError(ImportError):
    """The pmkclock library could not be found or loaded; the message says
    everywhere it was looked for."""


def _open(path: str) -> ctypes.CDLL:
    # The exports use the platform's standard calling convention: __stdcall
    # on Windows (the same as the C one on x86-64, but not on 32-bit x86).
    if sys.platform == "win32":
        return ctypes.WinDLL(path)
    return ctypes.CDLL(path)


def _system_library() -> Optional[str]:
    # On Linux find_library runs ldconfig, gcc, cc and ld through PATH,
    # where an empty entry is the current directory: the SONAME goes to
    # dlopen instead, which starts no program.
    if sys.platform != "win32":
        return _SYSTEM_NAME
    found = ctypes.util.find_library("pmkclock")
    if found is None:
        return None
    # On Windows find_library walks PATH, where a relative entry would mean
    # the current directory: a DLL found that way is never loaded.
    if sys.platform == "win32" and not os.path.isabs(found):
        return None
    return found


def _load() -> tuple[ctypes.CDLL, str]:
    global _dll_directory
    looked: List[str] = []

    explicit = os.environ.get(LIBRARY_VARIABLE)
    if explicit:
        # What the user names is what is loaded, or nothing: falling back to
        # another copy would hide a mistake in the setting.
        if not os.path.isabs(explicit):
            raise LibraryNotFoundError(
                f"{LIBRARY_VARIABLE} must be a full path to the pmkclock library, "
                f"not {explicit!r}",
                name=__package__,
            )
        try:
            return _open(explicit), explicit
        except OSError as error:
            raise LibraryNotFoundError(
                f"cannot load the pmkclock library named by {LIBRARY_VARIABLE} "
                f"({explicit}): {error}",
                name=__package__,
                path=explicit,
            ) from error
    looked.append(f"{LIBRARY_VARIABLE} (not set)")

    shipped = os.path.join(_PACKAGE_FOLDER, _SHIPPED_NAME)
    if os.path.isfile(shipped):
        if sys.platform == "win32" and _dll_directory is None:
            _dll_directory = os.add_dll_directory(_PACKAGE_FOLDER)
        try:
            return _open(shipped), shipped
        except OSError as error:
            raise LibraryNotFoundError(
                f"cannot load the pmkclock library shipped with the package "
                f"({shipped}): {error}",
                name=__package__,
                path=shipped,
            ) from error
    looked.append(f"next to the package ({shipped}: no such file)")

    system = _system_library()
    if system is not None:
        try:
            return _open(system), system
        except OSError as error:
            looked.append(f"the system's libraries ({system}: {error})")
    else:
        looked.append('the system\'s libraries (ctypes.util.find_library("pmkclock") found none)')

    raise LibraryNotFoundError(
        "cannot find the pmkclock library; looked in: " + "; ".join(looked),
        name=__package__,
    )


def _declare(library: ctypes.CDLL) -> None:
    library.pmk_schedule.argtypes = [ctypes.c_char_p, ctypes.c_int]
    library.pmk_schedule.restype = ctypes.c_int
    library.pmk_abort.argtypes = []
    library.pmk_abort.restype = ctypes.c_int
    # A void pointer, not c_char_p: c_char_p would hand back a copy of the
    # text and lose the pointer that pmk_free_string needs.
    library.pmk_status.argtypes = []
    library.pmk_status.restype = ctypes.c_void_p
    library.pmk_last_error.argtypes = []
    library.pmk_last_error.restype = ctypes.c_char_p
    library.pmk_free_string.argtypes = [ctypes.c_void_p]
    library.pmk_free_string.restype = None


def load() -> tuple[ctypes.CDLL, str]:
    """The library with its functions declared, and the path it was loaded by."""
    library, path = _load()
    try:
        _declare(library)
    except AttributeError as error:
        raise LibraryNotFoundError(
            f"{path} is not the pmkclock library: {error}", name=__package__, path=path
        ) from error
    return library, path
