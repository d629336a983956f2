#!/usr/bin/env python3
"""Runs the suite's workflow and ends with the table of its stages.

    stage-table.py TREE [--before NAME=SECONDS:RESULT]... -- COMMAND...

COMMAND (cmake --workflow --preset suite) runs with its output passed
through as it comes. A stage is a step of the workflow (configure, build)
or a label of the tests: its seconds are the wall time from the start of
its first test to the end of its last, as ctest reports them, and it fails
when one of its tests failed; its skipped tests are counted beside. The
table is printed also when the command fails; the exit status is the
command's. Owned by scripts/test.sh.
"""
import json
import re
import subprocess
import sys
import time

STEP = re.compile(r'^Executing workflow step (\d+) of (\d+): (\w+) preset "([^"]+)"')
START = re.compile(r'^\s*Start\s+(\d+): ')
# ctest pads the name with dots up to its result, and marks all but a pass
# with *** right after them ("....***Skipped").
END = re.compile(r'^\s*\d+/\d+ Test\s+#(\d+): \S.*?[\s.](\*\*\*)?([A-Za-z][A-Za-z ()]*?)\s+[\d.]+ sec\s*$')


def labels_of(tree):
    listing = subprocess.run(["ctest", "--test-dir", tree, "--show-only=json-v1"],
                             capture_output=True, text=True, check=False).stdout
    labels = {}
    for number, test in enumerate(json.loads(listing or '{"tests": []}')["tests"], 1):
        found = [p["value"] for p in test.get("properties", []) if p["name"] == "LABELS"]
        labels[number] = found[0][0] if found and found[0] else "(no label)"
    return labels


def main():
    args = sys.argv[1:]
    tree = args.pop(0)
    rows = []
    while args and args[0] == "--before":
        name, _, rest = args[1].partition("=")
        seconds, _, result = rest.partition(":")
        rows.append((name, float(seconds), result))
        args = args[2:]
    if args and args[0] == "--":
        args = args[1:]

    began = time.monotonic()
    steps = []            # [name, start, end]
    starts, ends = {}, {}  # test number -> time; test number -> result
    ended_at = {}
    process = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                               text=True, errors="replace", bufsize=1)
    for line in process.stdout:
        sys.stdout.write(line)
        sys.stdout.flush()
        now = time.monotonic()
        if m := STEP.match(line):
            if steps:
                steps[-1][2] = now
            steps.append([f"{m.group(3)} {m.group(4)}", now, None])
        elif m := START.match(line):
            starts[int(m.group(1))] = now
        elif m := END.match(line):
            number = int(m.group(1))
            ended_at[number] = now
            word = m.group(3).strip()
            ends[number] = ("ok" if word == "Passed" else
                            "skip" if word.startswith(("Skipped", "Not Run (Disabled)")) else "FAIL")
    code = process.wait()
    now = time.monotonic()
    if steps and steps[-1][2] is None:
        steps[-1][2] = now

    labels = labels_of(tree)
    stages = {}
    for number, start in starts.items():
        label = labels.get(number, "(no label)")
        end = ended_at.get(number, now)
        result = ends.get(number, "FAIL")
        first, last, worst, skipped = stages.get(label, (start, end, "ok", 0))
        if result == "FAIL":
            worst = "FAIL"
        skipped += result == "skip"
        stages[label] = (min(first, start), max(last, end), worst, skipped)

    for name, start, end in steps:
        if name.startswith(("configure", "build")):
            rows.append((name, end - start, "ok" if end < now or code == 0 else "FAIL"))
    for label, (first, last, result, skipped) in sorted(stages.items(), key=lambda item: item[1][0]):
        rows.append((f"label {label}", last - first,
                     f"{result}, {skipped} skipped" if skipped else result))
    for name, start, end in steps:
        if name.startswith("test"):
            failed = code != 0 and (end == now)
            rows.append((f"{name} (the step)", end - start, "FAIL" if failed else "ok"))
    total = sum(r[1] for r in rows if not r[0].startswith(("label", "configure", "build", "test"))) \
        + (now - began)
    print()
    print(f"{'stage':<50} {'seconds':>8}  result")
    for name, seconds, result in rows:
        print(f"{name:<50} {seconds:8.0f}  {result}")
    print(f"{'the whole suite':<50} {total:8.0f}  {'ok' if code == 0 else 'FAIL'}")
    return code


if __name__ == "__main__":
    sys.exit(main())
