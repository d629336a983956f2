"""The manylinux tag that a Linux library on x86-64 earns, read from the
library itself as auditwheel reads it: its DT_NEEDED entries and the symbol
versions of its version references (readelf -d, -V and --dyn-syms).

    manylinux.py LIBRARY             prints the tag, manylinux_2_N_x86_64,
                                     N being the highest GLIBC_2.N needed
    manylinux.py --tag TAG LIBRARY   checks LIBRARY against TAG

Either way it fails (exit 1), saying why, when the library needs a library
outside the manylinux policy's list, or a symbol version above the tag's:
GLIBC_ above 2.N, or GLIBCXX_, CXXABI_ or GCC_ above what the policy of that
tag allows of libstdc++ and libgcc_s. On standard error it names the
symbols that set N."""
from __future__ import annotations

import os
import re
import subprocess
import sys
from typing import Dict, List, Set, Tuple

# The policy's list of libraries a manylinux library may need (PEP 600's
# policies, as auditwheel keeps them); the dynamic loader is always allowed.
ALLOWED_LIBRARIES = frozenset({
    "libgcc_s.so.1", "libstdc++.so.6", "libm.so.6", "libdl.so.2", "librt.so.1", "libc.so.6",
    "libnsl.so.1", "libutil.so.1", "libpthread.so.0", "libresolv.so.2", "libX11.so.6",
    "libXext.so.6", "libXrender.so.1", "libICE.so.6", "libSM.so.6", "libGL.so.1",
    "libgobject-2.0.so.0", "libgthread-2.0.so.0", "libglib-2.0.so.0", "libexpat.so.1",
    "libz.so.1",
})
LOADER = "ld-linux-x86-64.so.2"

# For each policy (by its glibc minor version): the highest GLIBCXX_,
# CXXABI_ and GCC_ versions it allows on x86-64. A tag between two policies
# is held to the lower one's limits, which are the stricter.
POLICY_LIMITS: Dict[int, Tuple[str, str, str]] = {
    5: ("3.4.8", "1.3.1", "4.2.0"),
    12: ("3.4.13", "1.3.3", "4.3.0"),
    17: ("3.4.19", "1.3.7", "4.8.0"),
    24: ("3.4.22", "1.3.10", "4.8.0"),
    27: ("3.4.24", "1.3.11", "7.0.0"),
    28: ("3.4.24", "1.3.11", "7.0.0"),
    31: ("3.4.28", "1.3.12", "7.0.0"),
    34: ("3.4.29", "1.3.13", "7.0.0"),
    35: ("3.4.30", "1.3.13", "12.0.0"),
}
# CXXABI names that are no number, and the first policy that allows each.
CXXABI_NAMES = {"TM_1": 17, "FLOAT128": 24}

TAG = re.compile(r"manylinux_2_(\d+)_x86_64")
VERSION = re.compile(r"(GLIBC|GLIBCXX|CXXABI|GCC)_(\d+(?:\.\d+)*)")


def numbers(text: str) -> Tuple[int, ...]:
    return tuple(int(part) for part in text.split("."))


def read_library(path: str) -> Tuple[List[str], Dict[str, Set[str]], Dict[str, Set[str]]]:
    """DT_NEEDED, the versions needed from each library, and the symbols
    bound to each version."""
    output = subprocess.run(["readelf", "-W", "-d", "-V", "--dyn-syms", path], check=True,
                            capture_output=True, text=True, env={**os.environ, "LC_ALL": "C"}).stdout
    needed: List[str] = []
    versions: Dict[str, Set[str]] = {}
    symbols: Dict[str, Set[str]] = {}
    in_needs = False
    current_file = None
    for line in output.splitlines():
        found = re.search(r"\(NEEDED\)\s+Shared library: \[(.+)\]", line)
        if found:
            needed.append(found.group(1))
            continue
        if line.startswith("Version needs section"):
            in_needs = True
            continue
        if in_needs:
            found = re.search(r"File: (\S+)", line)
            if found:
                current_file = found.group(1)
                versions.setdefault(current_file, set())
                continue
            found = re.search(r"Name: (\S+)", line)
            if found and current_file is not None:
                versions[current_file].add(found.group(1))
                continue
            if line.strip() and not line.startswith(" "):
                in_needs = False
        found = re.search(r"\sUND\s+([^@\s]+)@+(\S+)", line)
        if found:
            symbols.setdefault(found.group(2), set()).add(found.group(1))
    return needed, versions, symbols


def limits_for(minor: int) -> Tuple[str, str, str]:
    known = [n for n in POLICY_LIMITS if n <= minor]
    if not known:
        raise ValueError(f"no manylinux policy for glibc 2.{minor}")
    return POLICY_LIMITS[max(known)]


def problems_for(minor: int, needed: List[str], versions: Dict[str, Set[str]],
                 symbols: Dict[str, Set[str]]) -> List[str]:
    problems = [f"needs {library}, which is outside the manylinux policy's list"
                for library in needed if library not in ALLOWED_LIBRARIES and library != LOADER]
    glibcxx, cxxabi, gcc = limits_for(minor)
    highest = {"GLIBC": f"2.{minor}", "GLIBCXX": glibcxx, "CXXABI": cxxabi, "GCC": gcc}
    for library, names in sorted(versions.items()):
        for name in sorted(names):
            found = VERSION.fullmatch(name)
            if found is None:
                prefix, _, rest = name.partition("_")
                if prefix == "CXXABI" and rest in CXXABI_NAMES and minor >= CXXABI_NAMES[rest]:
                    continue
                problems.append(f"needs {name} of {library}, which no manylinux policy allows here")
            elif numbers(found.group(2)) > numbers(highest[found.group(1)]):
                by = ", ".join(sorted(symbols.get(name, set())))
                problems.append(f"needs {name} of {library} ({by}), above {found.group(1)}_"
                                f"{highest[found.group(1)]} that manylinux_2_{minor} allows")
    return problems


def main() -> int:
    arguments = sys.argv[1:]
    wanted = None
    if len(arguments) == 3 and arguments[0] == "--tag":
        found = TAG.fullmatch(arguments[1])
        if found is None:
            print(f"manylinux: {arguments[1]} is no manylinux_2_N_x86_64 tag", file=sys.stderr)
            return 2
        wanted = int(found.group(1))
        arguments = arguments[2:]
    if len(arguments) != 1:
        print("usage: manylinux.py [--tag manylinux_2_N_x86_64] LIBRARY", file=sys.stderr)
        return 2
    library = arguments[0]
    needed, versions, symbols = read_library(library)

    glibc = [numbers(VERSION.fullmatch(name).group(2))
             for names in versions.values() for name in names
             if VERSION.fullmatch(name) and name.startswith("GLIBC_")]
    top = max(glibc, default=(2, 5))
    minor = max(top[1] if top[0] == 2 else 0, 5)
    setting = f"GLIBC_{'.'.join(map(str, top))}"
    by = ", ".join(sorted(symbols.get(setting, set()))) or "no symbol"
    print(f"manylinux: {os.path.basename(library)} needs {', '.join(needed)}; "
          f"its highest glibc version is {setting}, needed by {by}", file=sys.stderr)

    minor_checked = minor if wanted is None else wanted
    try:
        problems = problems_for(minor_checked, needed, versions, symbols)
    except ValueError as error:
        problems = [str(error)]
    if problems:
        for problem in problems:
            print(f"manylinux: {library} {problem}", file=sys.stderr)
        return 1
    print(f"manylinux_2_{minor_checked}_x86_64")
    return 0


if __name__ == "__main__":
    sys.exit(main())
