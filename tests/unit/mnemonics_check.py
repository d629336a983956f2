"""Within each window, every language gives each control its own mnemonic: the letters
after & (the Win32 dialog) and after _ (the GTK window) of the template's messages, in
English and in every translation of po/LINGUAS, are unique, case aside.

    python3 mnemonics_check.py PO_DIR
"""
import os
import subprocess
import sys

# The notification area's menu is a window of its own.
TRAY_MENU = {"&Show", "&+5 min", "&Cancel action", "E&xit"}


def messages(po):
    """msgid -> msgstr of a catalogue (the template: msgid -> msgid)."""
    out = subprocess.run(["msgcat", "--no-wrap", po], capture_output=True, text=True,
                         check=True).stdout
    found, msgid = {}, None
    for line in out.splitlines():
        if line.startswith("msgid "):
            msgid = eval(line[6:])  # a C string of msgcat's own output
        elif line.startswith("msgstr ") and msgid:
            found[msgid] = eval(line[7:]) or msgid
    return found


def mnemonic(text, marker):
    at = text.find(marker)
    while at >= 0 and at + 1 < len(text) and text[at + 1] == marker:
        at = text.find(marker, at + 2)
    return text[at + 1].lower() if 0 <= at < len(text) - 1 else None


def main():
    po_dir = sys.argv[1]
    template = messages(os.path.join(po_dir, "pmktimer.pot"))
    template = {k: k for k in template}
    with open(os.path.join(po_dir, "LINGUAS"), encoding="utf-8") as f:
        languages = [w for line in f if not line.startswith("#") for w in line.split()]
    windows = {
        "the Win32 dialog": ("&", [m for m in template if "&" in m and m not in TRAY_MENU]),
        "the tray menu": ("&", [m for m in template if m in TRAY_MENU]),
        "the GTK window": ("_", [m for m in template if "_" in m and " " not in m.split("_")[0][-1:]
                                 and not m.startswith("PMK_") and "DISPLAY" not in m]),
    }
    failed = False
    for language in ["en"] + languages:
        catalogue = template if language == "en" else messages(os.path.join(po_dir, language + ".po"))
        for window, (marker, ids) in windows.items():
            seen = {}
            for msgid in ids:
                letter = mnemonic(catalogue.get(msgid, msgid), marker)
                if letter is None:
                    print(f"FAIL {language}: {catalogue.get(msgid)!r} ({msgid!r}) has no mnemonic")
                    failed = True
                elif letter in seen:
                    print(f"FAIL {language}: {window}: {catalogue[msgid]!r} and "
                          f"{catalogue[seen[letter]]!r} share the mnemonic {letter!r}")
                    failed = True
                else:
                    seen[letter] = msgid
        if not failed:
            print(f"ok   {language}: each control of each window has its own mnemonic")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
