"""The package's version is the C library's, the CMake project's: read from
the VERSION file that an sdist or a packaging copy carries, or else from the
project() call of the checkout around this folder. Everything else is in
pyproject.toml."""
import pathlib
import re

from setuptools import setup

HERE = pathlib.Path(__file__).resolve().parent


def version() -> str:
    stamped = HERE / "VERSION"
    if stamped.is_file():
        return stamped.read_text(encoding="utf-8").strip()
    cmake = HERE.parent.parent / "CMakeLists.txt"
    if cmake.is_file():
        found = re.search(r"project\(\s*pmkclock\s+VERSION\s+([0-9][0-9.]*)",
                          cmake.read_text(encoding="utf-8"))
        if found:
            return found.group(1)
    raise RuntimeError(f"pmkclock: no VERSION file in {HERE}, and no project(pmkclock VERSION ...) "
                       f"in {cmake}")


setup(version=version())
