"""pmktimer's translations where a package put them.

    translations_check.py deb UNPACKED     the .deb's contents (dpkg-deb -x): every
                                           language's .mo, the desktop entry's and the
                                           metainfo's translations
    translations_check.py exe PMKTIMER.EXE the Win32 window: a string table in every
                                           language of po/LINGUAS

Prints what it found; exits 1, saying what is missing, otherwise.
"""
import importlib.util
import os
import struct
import sys
import xml.etree.ElementTree as ElementTree

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
RT_STRING = 6


def languages():
    with open(os.path.join(ROOT, "po", "LINGUAS"), encoding="utf-8") as linguas:
        return [w for line in linguas if not line.startswith("#") for w in line.split()]


def check_deb(unpacked):
    missing = []
    for language in languages():
        mo = os.path.join(unpacked, "usr/share/locale", language, "LC_MESSAGES/pmktimer.mo")
        if not os.path.isfile(mo):
            missing.append(f"no {os.path.relpath(mo, unpacked)}")
    desktop = os.path.join(unpacked, "usr/share/applications/org.kelvoria.pmktimer.desktop")
    with open(desktop, encoding="utf-8") as f:
        keys = {line.split("=", 1)[0] for line in f if "=" in line}
    for language in languages():
        for key in ("Name", "GenericName", "Comment", "Keywords"):
            if f"{key}[{language}]" not in keys:
                missing.append(f"the desktop entry has no {key}[{language}]")
    metainfo = os.path.join(unpacked, "usr/share/metainfo/org.kelvoria.pmktimer.metainfo.xml")
    lang_attribute = "{http://www.w3.org/XML/1998/namespace}lang"
    tree = ElementTree.parse(metainfo)
    for language in languages():
        for tag in ("summary", "p", "li"):
            if not [e for e in tree.iter(tag) if e.get(lang_attribute) == language]:
                missing.append(f"the metainfo has no <{tag} xml:lang=\"{language}\">")
    return missing, f"{len(languages())} languages' .mo files, desktop entry and metainfo texts"


def resource_languages(path, type_id):
    """The language ids of the resources of `type_id` in a PE file."""
    data = open(path, "rb").read()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    sections = struct.unpack_from("<H", data, pe + 6)[0]
    optional_size = struct.unpack_from("<H", data, pe + 20)[0]
    magic = struct.unpack_from("<H", data, pe + 24)[0]
    directories = pe + 24 + (112 if magic == 0x20B else 96)
    rsrc_rva = struct.unpack_from("<I", data, directories + 2 * 8)[0]
    table = pe + 24 + optional_size
    rsrc = None
    for i in range(sections):
        _, virtual_size, virtual_address, _, raw = struct.unpack_from("<8sIIII", data, table + 40 * i)
        if virtual_address <= rsrc_rva < virtual_address + virtual_size:
            rsrc = raw + rsrc_rva - virtual_address
    if rsrc is None:
        return set()

    def entries(offset):
        named, numbered = struct.unpack_from("<HH", data, rsrc + offset + 12)
        for i in range(named + numbered):
            name, target = struct.unpack_from("<II", data, rsrc + offset + 16 + 8 * i)
            yield name, target

    found = set()
    for type_name, type_target in entries(0):
        if type_name != type_id or not type_target & 0x80000000:
            continue
        for _, name_target in entries(type_target & 0x7FFFFFFF):
            for language, _ in entries(name_target & 0x7FFFFFFF):
                found.add(language)
    return found


def check_exe(path):
    spec = importlib.util.spec_from_file_location(
        "make_string_tables", os.path.join(ROOT, "tools/pmktimer/make_string_tables.py"))
    tables = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(tables)
    found = resource_languages(path, RT_STRING)
    missing = []
    for language in languages():
        primary, sub = tables.LANGIDS[language]
        if primary | sub << 10 not in found:
            missing.append(f"{os.path.basename(path)} has no string table for {language} "
                           f"(0x{primary | sub << 10:04X})")
    return missing, f"string tables in {len(found)} languages: " + \
        " ".join(f"0x{n:04X}" for n in sorted(found))


def main():
    kind, path = sys.argv[1], sys.argv[2]
    missing, found = check_deb(path) if kind == "deb" else check_exe(path)
    for what in missing:
        print(f"missing: {what}")
    if not missing:
        print(found)
    return 1 if missing else 0


if __name__ == "__main__":
    sys.exit(main())
