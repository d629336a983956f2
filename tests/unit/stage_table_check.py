#!/usr/bin/env python3
"""scripts/stage-table.py over a real ctest run of a small project of its own.

    stage_table_check.py SOURCE_DIR

The project has a label whose tests all pass, one with a skipped test (a
return code and a GTest-style skip line) and one with a failure. The table
must say ok, ok with the skips counted, and FAIL, and exit with ctest's
status.
"""
import pathlib
import re
import subprocess
import sys
import tempfile

PROJECT = """cmake_minimum_required(VERSION 3.25)
project(stage_table_fixture NONE)
enable_testing()
add_test(NAME Passes.One COMMAND sh -c "exit 0")
add_test(NAME Passes.Two COMMAND sh -c "exit 0")
add_test(NAME Skips.ByCode COMMAND sh -c "exit 77")
add_test(NAME Skips.ByLine COMMAND sh -c "echo '[  SKIPPED ] no stress-ng'")
add_test(NAME Skips.ButOnePasses COMMAND sh -c "exit 0")
add_test(NAME Fails.One COMMAND sh -c "exit 3")
set_tests_properties(Passes.One Passes.Two PROPERTIES LABELS passing)
set_tests_properties(Skips.ByCode PROPERTIES LABELS skipping SKIP_RETURN_CODE 77)
set_tests_properties(Skips.ByLine PROPERTIES LABELS skipping SKIP_REGULAR_EXPRESSION "\\\\[  SKIPPED ")
set_tests_properties(Skips.ButOnePasses PROPERTIES LABELS skipping)
set_tests_properties(Fails.One PROPERTIES LABELS failing)
"""


def main():
    script = pathlib.Path(sys.argv[1]) / "scripts" / "stage-table.py"
    failures = []
    with tempfile.TemporaryDirectory() as work:
        source = pathlib.Path(work) / "source"
        tree = pathlib.Path(work) / "tree"
        source.mkdir()
        (source / "CMakeLists.txt").write_text(PROJECT)
        subprocess.run(["cmake", "-S", source, "-B", tree], check=True, capture_output=True)
        run = subprocess.run([sys.executable, script, tree, "--", "ctest", "--test-dir", tree,
                              "-V"], capture_output=True, text=True)
        # Each row: the stage, padded to 50, its seconds, then its result.
        rows = {m.group(1).strip(): m.group(2)
                for m in re.finditer(r"^(.{50}) +\d+  (.*)$", run.stdout, re.MULTILINE)}
        expected = {"label passing": "ok", "label skipping": "ok, 2 skipped",
                    "label failing": "FAIL", "the whole suite": "FAIL"}
        for name, result in expected.items():
            if rows.get(name) != result:
                failures.append(f"{name}: {rows.get(name)!r}, not {result!r}")
        if run.returncode == 0:
            failures.append("the table's exit status is 0 though a test failed")
    for failure in failures:
        print("FAIL", failure)
    if failures:
        print(run.stdout)
        return 1
    print("ok   the table says ok, ok with the skips counted, and FAIL, and exits with ctest's status")
    return 0


if __name__ == "__main__":
    sys.exit(main())
