"""The Win32 window's string tables as make_string_tables.py writes them from a partly
translated catalogue: what is translated is there under its message's number, what is
fuzzy, empty or missing is not (so that the window shows it in English), and the plural
map gives each n its form.

    python3 string_tables_test.py POT FIXTURE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
GENERATOR = os.path.join(HERE, "..", "..", "tools", "pmktimer", "make_string_tables.py")
POT, FIXTURE = sys.argv[1], sys.argv[2]


class StringTables(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.TemporaryDirectory()
        rc, header = (os.path.join(cls.work.name, n) for n in ("s.rc", "m.h"))
        subprocess.run([sys.executable, GENERATOR, POT, FIXTURE, rc, header], check=True)
        cls.rc = open(rc, encoding="utf-8").read()
        cls.header = open(header, encoding="utf-8").read()
        cls.messages = re.findall(r'^    "(.*)",$', cls.header, re.M)
        cls.first = int(re.search(r"first_message_id = 0x([0-9A-F]+)", cls.header)[1], 16)
        cls.forms = int(re.search(r"forms_per_message = (\d+)", cls.header)[1])
        cls.strings = {int(n): t for n, t in re.findall(r'^  (\d+), "(.*)"$', cls.rc, re.M)}

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()

    def id_of(self, msgid, form=0):
        return self.first + self.messages.index(msgid) * self.forms + form

    def test_utf8_for_windres_with_one_language(self):
        self.assertIn("#pragma code_page(65001)", self.rc)
        self.assertEqual(re.findall(r"^LANGUAGE .*$", self.rc, re.M), ["LANGUAGE 0x07, 0x00"])

    def test_translated_messages_are_there(self):
        self.assertEqual(self.strings[self.id_of("Nothing pending")], "Nichts geplant")
        self.assertEqual(self.strings[self.id_of("%d min", 0)], "%d Minute")
        self.assertEqual(self.strings[self.id_of("%d min", 1)], "%d Minuten")

    def test_fuzzy_empty_and_missing_are_left_to_english(self):
        for msgid in ("Restart", "Lock", "Cancelled."):
            with self.subTest(msgid=msgid):
                self.assertNotIn(self.id_of(msgid), self.strings)

    def test_plural_map_gives_each_n_its_form(self):
        plural_map = self.strings[self.first - 1]
        self.assertEqual(len(plural_map), 200)
        self.assertEqual(plural_map[:3], "101")
        self.assertEqual(set(plural_map[2:]), {"1"})

    def test_unknown_language_is_refused_by_name(self):
        with tempfile.TemporaryDirectory() as folder:
            with open(os.path.join(folder, "LINGUAS"), "w") as f:
                f.write("tlh\n")
            open(os.path.join(folder, "tlh.po"), "w").close()
            run = subprocess.run([sys.executable, GENERATOR, POT, folder,
                                  os.path.join(folder, "s.rc"), os.path.join(folder, "m.h")],
                                 capture_output=True, text=True)
            self.assertNotEqual(run.returncode, 0)
            self.assertIn("knows no Windows language for 'tlh'", run.stderr)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0]])
