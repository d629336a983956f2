#!/usr/bin/env python3
"""po/ as the Win32 window's string tables, run by the build:

    make_string_tables.py POT PO_DIR OUT.rc OUT.h

OUT.h lists the template's messages in order (string_tables.cpp finds a text's
number there); OUT.rc holds, for each language of PO_DIR/LINGUAS, one string
table in that resource language: message N's plural form F is string
FIRST + N * FORMS + F, and string PLURAL_MAP is the language's plural form for
n = 0..199, one digit each. A fuzzy or untranslated message is left out, so
that the window shows it in English.
"""
import ast
import gettext
import os
import sys

FIRST = 0x4000
FORMS = 4
PLURAL_MAP = FIRST - 1

# Windows' LANGID for each language a .po file may be named for: the
# language alone (its sublanguage neutral) or the country's own variant.
LANGIDS = {
    "ar": (0x01, 0x00), "bg": (0x02, 0x00), "ca": (0x03, 0x00), "zh_CN": (0x04, 0x02),
    "zh_TW": (0x04, 0x01), "cs": (0x05, 0x00), "da": (0x06, 0x00), "de": (0x07, 0x00),
    "el": (0x08, 0x00), "en_GB": (0x09, 0x02), "es": (0x0A, 0x00), "fi": (0x0B, 0x00),
    "fr": (0x0C, 0x00), "he": (0x0D, 0x00), "hu": (0x0E, 0x00), "is": (0x0F, 0x00),
    "it": (0x10, 0x00), "ja": (0x11, 0x00), "ko": (0x12, 0x00), "nl": (0x13, 0x00),
    "nb": (0x14, 0x00), "pl": (0x15, 0x00), "pt_BR": (0x16, 0x01), "pt": (0x16, 0x02),
    "ro": (0x18, 0x00), "ru": (0x19, 0x00), "hr": (0x1A, 0x00), "sk": (0x1B, 0x00),
    "sq": (0x1C, 0x00), "sv": (0x1D, 0x00), "th": (0x1E, 0x00), "tr": (0x1F, 0x00),
    "ur": (0x20, 0x00), "id": (0x21, 0x00), "uk": (0x22, 0x00), "be": (0x23, 0x00),
    "sl": (0x24, 0x00), "et": (0x25, 0x00), "lv": (0x26, 0x00), "lt": (0x27, 0x00),
    "fa": (0x29, 0x00), "vi": (0x2A, 0x00), "hy": (0x2B, 0x00), "eu": (0x2D, 0x00),
    "mk": (0x2F, 0x00), "af": (0x36, 0x00), "ka": (0x37, 0x00), "hi": (0x39, 0x00),
    "ms": (0x3E, 0x00), "kk": (0x3F, 0x00), "sw": (0x41, 0x00), "bn": (0x45, 0x00),
    "ta": (0x49, 0x00), "gl": (0x56, 0x00), "sr": (0x1A, 0x00),
}


class PoError(Exception):
    pass


def read_po(path):
    """The entries of a .po file: dicts of msgid, msgid_plural, msgstr (a list of forms),
    and whether it is fuzzy."""
    entries, entry, field = [], None, None

    def finish():
        if entry is not None and "msgid" in entry:
            entries.append(entry)

    with open(path, encoding="utf-8") as po:
        for number, raw in enumerate(po, 1):
            line = raw.strip()
            if not line:
                continue
            if line.startswith("#,"):
                finish()
                entry, field = {"fuzzy": "fuzzy" in line, "msgstr": {}}, None
                continue
            if line.startswith("#"):
                continue
            keyword, _, rest = line.partition(" ")
            if line.startswith('"'):
                keyword, rest = None, line
            try:
                value = ast.literal_eval(rest) if rest else ""
            except (SyntaxError, ValueError) as error:
                raise PoError(f"{path}:{number}: cannot read {line!r}") from error
            if keyword == "msgid":
                if entry is None or "msgid" in entry:
                    finish()
                    entry = {"fuzzy": False, "msgstr": {}}
                entry["msgid"], field = value, ("msgid",)
            elif keyword == "msgid_plural":
                entry["msgid_plural"], field = value, ("msgid_plural",)
            elif keyword == "msgstr":
                entry["msgstr"][0], field = value, ("msgstr", 0)
            elif keyword is not None and keyword.startswith("msgstr["):
                form = int(keyword[7:-1])
                entry["msgstr"][form], field = value, ("msgstr", form)
            elif keyword is None and field is not None:
                if field[0] == "msgstr":
                    entry["msgstr"][field[1]] += value
                else:
                    entry[field[0]] += value
            else:
                raise PoError(f"{path}:{number}: unexpected {line!r}")
    finish()
    return entries


def header_field(entries, name):
    for entry in entries:
        if entry["msgid"] == "":
            for line in entry["msgstr"].get(0, "").split("\n"):
                key, _, value = line.partition(":")
                if key.strip() == name:
                    return value.strip()
    return None


def rc_string(text):
    """A string of an .rc file: UTF-8, quotes doubled, line breaks as \\n."""
    out = []
    for char in text:
        if char == '"':
            out.append('""')
        elif char == "\n":
            out.append("\\n")
        elif char == "\\":
            out.append("\\\\")
        elif char == "\t":
            out.append("\\t")
        else:
            out.append(char)
    return '"' + "".join(out) + '"'


def c_string(text):
    return '"' + "".join(
        {"\\": "\\\\", '"': '\\"', "\n": "\\n", "\t": "\\t"}.get(c, c) for c in text) + '"'


def main():
    pot, po_dir, rc_out, header_out = sys.argv[1:5]
    messages = [e["msgid"] for e in read_po(pot) if e["msgid"] != ""]
    index = {msgid: i for i, msgid in enumerate(messages)}
    with open(os.path.join(po_dir, "LINGUAS"), encoding="utf-8") as linguas:
        languages = [w for line in linguas if not line.startswith("#") for w in line.split()]

    rc = ["// Made by make_string_tables.py from po/ at build time; not kept by hand.",
          "#pragma code_page(65001)", ""]
    for language in languages:
        if language not in LANGIDS:
            raise PoError(f"po/{language}.po: make_string_tables.py knows no Windows language "
                          f"for {language!r}; add it to LANGIDS")
        entries = read_po(os.path.join(po_dir, language + ".po"))
        plural = header_field(entries, "Plural-Forms")
        if plural is None:
            raise PoError(f"po/{language}.po has no Plural-Forms header")
        expression = plural.split("plural=", 1)[1].rstrip(";")
        rule = gettext.c2py(expression)
        plural_map = "".join(str(rule(n)) for n in range(200))
        if max(plural_map) >= str(FORMS):
            raise PoError(f"po/{language}.po has more than {FORMS} plural forms")
        primary, sub = LANGIDS[language]
        rc += [f"LANGUAGE 0x{primary:02X}, 0x{sub:02X}", "STRINGTABLE", "BEGIN",
               f"  {PLURAL_MAP}, {rc_string(plural_map)}"]
        for entry in entries:
            if entry["msgid"] == "" or entry["fuzzy"] or entry["msgid"] not in index:
                continue
            for form, text in sorted(entry["msgstr"].items()):
                if text:
                    rc.append(f"  {FIRST + index[entry['msgid']] * FORMS + form}, {rc_string(text)}")
        rc += ["END", ""]

    header = ["// Made by make_string_tables.py from po/pmktimer.pot at build time.",
              "#pragma once", "",
              f"constexpr unsigned pmktimer_first_message_id = 0x{FIRST:X};",
              f"constexpr unsigned pmktimer_forms_per_message = {FORMS};",
              f"constexpr unsigned pmktimer_plural_map_id = 0x{PLURAL_MAP:X};",
              "constexpr const char *pmktimer_messages[] = {"]
    header += [f"    {c_string(m)}," for m in messages]
    header += ["};", ""]
    for path, lines in ((rc_out, rc), (header_out, header)):
        with open(path + ".tmp", "w", encoding="utf-8", newline="\n") as out:
            out.write("\n".join(lines))
        os.replace(path + ".tmp", path)
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main())
    except PoError as error:
        print(f"make_string_tables.py: {error}", file=sys.stderr)
        sys.exit(1)
