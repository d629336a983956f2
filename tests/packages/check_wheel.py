"""Checks a pmkclock wheel's contents and tags without installing it:

    check_wheel.py WHEEL VERSION PLATFORM_TAG [LIBRARY_NAME LIBRARY_FILE]

The wheel must hold the pure-Python package, with LIBRARY_NAME in the
package's folder byte for byte equal to LIBRARY_FILE (or no library at all
when none is given), be tagged py3-none-PLATFORM_TAG, carry the version, and
have a RECORD that matches every file."""
import base64
import hashlib
import sys
import zipfile


def fail(message: str) -> None:
    print(f"check_wheel: {message}", file=sys.stderr)
    sys.exit(1)


def main() -> None:
    wheel_path, version, platform = sys.argv[1:4]
    library = sys.argv[4:6]
    info = f"pmkclock-{version}.dist-info"
    wanted_name = f"pmkclock-{version}-py3-none-{platform}.whl"
    if not wheel_path.endswith("/" + wanted_name) and wheel_path != wanted_name:
        fail(f"{wheel_path} is not named {wanted_name}")

    with zipfile.ZipFile(wheel_path) as wheel:
        names = set(wheel.namelist())
        package = {"pmkclock/__init__.py", "pmkclock/_library.py", "pmkclock/py.typed"}
        if library:
            package.add(f"pmkclock/{library[0]}")
        found_package = {n for n in names if not n.startswith(info + "/")}
        if found_package != package:
            fail(f"package files {sorted(found_package)}, expected {sorted(package)}")
        for needed in ("METADATA", "WHEEL", "RECORD", "LICENSE"):
            if f"{info}/{needed}" not in names:
                fail(f"no {info}/{needed}")
        if library and f"{info}/LICENSE.yyjson" not in names:
            fail("a wheel with the library must carry yyjson's license")

        fields = [line.split(": ", 1) for line in
                  wheel.read(f"{info}/WHEEL").decode().splitlines() if ": " in line]
        tags = [value for key, value in fields if key == "Tag"]
        if tags != [f"py3-none-{platform}"]:
            fail(f"tags {tags}, expected py3-none-{platform}")
        metadata = wheel.read(f"{info}/METADATA").decode().splitlines()
        if f"Version: {version}" not in metadata or "Name: pmkclock" not in metadata:
            fail(f"METADATA does not name pmkclock {version}")

        recorded = {}
        for line in wheel.read(f"{info}/RECORD").decode().splitlines():
            path, digest, _size = line.rsplit(",", 2)
            recorded[path] = digest
        if set(recorded) != names:
            fail(f"RECORD lists {sorted(recorded)}, the wheel holds {sorted(names)}")
        for path, digest in recorded.items():
            if path == f"{info}/RECORD":
                continue
            actual = base64.urlsafe_b64encode(hashlib.sha256(wheel.read(path)).digest())
            if digest != "sha256=" + actual.rstrip(b"=").decode():
                fail(f"RECORD's hash of {path} is wrong")

        if library:
            with open(library[1], "rb") as expected:
                if wheel.read(f"pmkclock/{library[0]}") != expected.read():
                    fail(f"pmkclock/{library[0]} differs from {library[1]}")
    print(f"check_wheel: {wanted_name}: contents, tags, version and RECORD as they should be")


main()
