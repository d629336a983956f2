#!/usr/bin/env bash
# Checks every relative link and #anchor in the repository's Markdown files
# (git ls-files '*.md'): a link must name a tracked file or folder, and an
# anchor a heading of the page it points into, by GitHub's rule for heading
# ids. Links with a scheme (https:, mailto:) are left alone. Every page of
# docs/ must also be linked from the README, the front door. Before the tree,
# it runs itself on a small fixture with known faults, so that a checker that
# finds nothing cannot pass.
#
#   bash scripts/check-links.sh              # the fixture, then the tree
#   bash scripts/check-links.sh --self-test  # the fixture only
set -euo pipefail
cd "$(dirname "$0")/.."

exec python3 - "$@" <<'PYTHON'
import os
import re
import subprocess
import sys
import unicodedata
from urllib.parse import unquote

FENCE = re.compile(r"^ {0,3}(`{3,}|~{3,})")
ATX = re.compile(r"^ {0,3}(#{1,6})(?:[ \t]+(.*?))?(?:[ \t]+#+)?[ \t]*$")
SETEXT = re.compile(r"^ {0,3}(=+|-+)[ \t]*$")
LIST_ITEM = re.compile(r"^\s*(?:[-*+]|\d+[.)])\s")
INLINE_LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\[\]]*\])*\]\(\s*(<[^>]*>|[^\s)]*)(?:\s+(?:\"[^\"]*\"|'[^']*'))?\s*\)")
REFERENCE = re.compile(r"^ {0,3}\[[^\]]+\]:\s*(<[^>]*>|\S+)")
CODE_SPAN = re.compile(r"(`+)(.+?)\1")
HTML_ID = re.compile(r"<a\s+[^>]*(?:name|id)\s*=\s*\"([^\"]+)\"", re.I)
SCHEME = re.compile(r"^[A-Za-z][A-Za-z0-9+.-]*:|^//")
GITHUB_LINE = re.compile(r"^L\d+(?:C\d+)?(?:-L\d+(?:C\d+)?)?$")


def text_lines(text):
    """Yields (line number, line, is_heading_text) for the lines outside code
    blocks, fenced or indented; code spans are left in (links skip them)."""
    fence = None
    previous_blank = True
    in_list = False
    indented_code = False
    for number, line in enumerate(text.splitlines(), 1):
        if fence:
            stripped = line.strip()
            if stripped.startswith(fence) and set(stripped) == {fence[0]}:
                fence = None
            continue
        opened = FENCE.match(line)
        if opened:
            fence = opened.group(1)
            continue
        blank = line.strip() == ""
        indented = line.startswith("    ") or line.startswith("\t")
        if indented and not in_list and (previous_blank or indented_code):
            indented_code = True
            continue
        indented_code = False
        if LIST_ITEM.match(line):
            in_list = True
        elif not blank and not indented:
            in_list = False
        previous_blank = blank
        yield number, line


def plain_heading(text):
    """The text GitHub renders for a heading's Markdown."""
    text = re.sub(r"!?\[([^\]]*)\]\([^)]*\)", r"\1", text)
    text = CODE_SPAN.sub(lambda m: m.group(2).strip(), text)
    text = re.sub(r"<[^>]+>", "", text)
    text = re.sub(r"(\*\*|__)(.+?)\1", r"\2", text)
    text = re.sub(r"(?<![\w*])\*(?!\s)(.+?)(?<!\s)\*(?![\w*])", r"\1", text)
    text = re.sub(r"(?<!\w)_(?!\s)(.+?)(?<!\s)_(?!\w)", r"\1", text)
    return text.strip()


def slug(text):
    """GitHub's heading id: lower case, every character that is not a letter,
    a digit, a blank, '-' or '_' removed, blanks made '-'."""
    kept = []
    for ch in plain_heading(text).lower():
        category = unicodedata.category(ch)
        if ch in "-_" or category[0] in "LN" or category == "Mn":
            kept.append(ch)
        elif ch == " ":
            kept.append("-")
    return "".join(kept)


def anchors(text):
    """Every id a page offers: one per heading (a repeated one gets -1, -2,
    ...), and explicit <a name=...> or <a id=...>."""
    seen = {}
    found = set()
    previous = None
    for _, line in text_lines(text):
        heading = None
        atx = ATX.match(line)
        setext = SETEXT.match(line)
        if atx:
            heading = atx.group(2) or ""
        elif setext and previous and previous.strip() and not LIST_ITEM.match(previous) \
                and not previous.lstrip().startswith("|") and not ATX.match(previous):
            heading = previous.strip()
        if heading is not None:
            base = slug(heading)
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else f"{base}-{count}")
        found.update(m.group(1) for m in HTML_ID.finditer(line))
        previous = line
    return found


def links(text):
    """(line number, target) for every inline link, image and reference
    definition outside code."""
    for number, line in text_lines(text):
        outside = CODE_SPAN.sub(lambda m: " " * len(m.group(0)), line)
        for match in INLINE_LINK.finditer(outside):
            yield number, match.group(1)
        reference = REFERENCE.match(outside)
        if reference:
            yield number, reference.group(1)


def check(pages, tracked, read):
    """Faults as 'FILE:LINE: message' lines. `pages` are the Markdown files,
    `tracked` every tracked path, `read(path)` a page's text."""
    folders = {os.path.dirname(p) for p in tracked}
    for path in list(folders):
        while path:
            path = os.path.dirname(path)
            folders.add(path)
    anchor_cache = {}
    faults = []
    for page in pages:
        for number, target in links(read(page)):
            target = target.strip("<>")
            if not target or SCHEME.match(target):
                continue
            path_part, _, anchor = target.partition("#")
            path_part = unquote(path_part)
            if path_part == "":
                resolved = page
            elif path_part.startswith("/"):
                resolved = os.path.normpath(path_part.lstrip("/"))
            else:
                resolved = os.path.normpath(os.path.join(os.path.dirname(page), path_part))
            if resolved.startswith(".."):
                faults.append(f"{page}:{number}: link '{target}' leaves the repository")
                continue
            resolved = "" if resolved == "." else resolved
            if resolved not in tracked and resolved.rstrip("/") not in folders:
                faults.append(f"{page}:{number}: link '{target}': no tracked file or folder {resolved}")
                continue
            if not anchor:
                continue
            if not resolved.endswith(".md"):
                if GITHUB_LINE.match(anchor):
                    continue
                faults.append(f"{page}:{number}: link '{target}': anchor on {resolved}, which is no Markdown page")
                continue
            if resolved not in anchor_cache:
                anchor_cache[resolved] = anchors(read(resolved))
            if unquote(anchor) not in anchor_cache[resolved]:
                faults.append(f"{page}:{number}: link '{target}': no heading in {resolved} has the id '{anchor}'")
    # The README is the front door: every page of docs/ is reached from it.
    if "README.md" in pages:
        from_readme = {os.path.normpath(unquote(t.strip("<>")).partition("#")[0])
                       for _, t in links(read("README.md"))}
        for page in pages:
            if page.startswith("docs/") and page not in from_readme:
                faults.append(f"README.md: no link to {page}, a page of docs/")
    return faults


FIXTURE = {
    "README.md": (
        "# Fixture `one`\n"
        "\n"
        "[fine](docs/page.md) and [fine too](docs/page.md#the-dry_run-rule-and-pmk_status)\n"
        "[a folder](docs) [same page](#fixture-one) [web](https://example.org/x.md#nothing)\n"
        "[missing page](docs/gone.md)\n"
        "[missing anchor](docs/page.md#no-such-heading)\n"
        "[second of two](docs/page.md#twice-1) [third of two](docs/page.md#twice-2)\n"
        "![picture](docs/missing.png)\n"
        "\n"
        "```\n"
        "[in a fence](nowhere.md)\n"
        "```\n"
        "\n"
        "    [indented code](nowhere.md)\n"
        "\n"
        "`[in a code span](nowhere.md)` [up and out](../outside.md)\n"
        "\n"
        "[ref]: docs/page.md#explicit\n"
        "[bad ref]: docs/page.md#Twice\n"
    ),
    "docs/page.md": (
        "# The dry_run rule, and `pmk_status()`\n"
        "\n"
        "## Twice\n"
        "## Twice\n"
        "<a name=\"explicit\"></a>\n"
        "[back](../README.md#fixture-one) [code line](../src/a.cpp#L3-L5) [bad](../src/a.cpp#top)\n"
    ),
    "docs/unlinked.md": "# Reached from no link of the README\n",
    "src/a.cpp": "",
}

FIXTURE_FAULTS = [
    "README.md:5: link 'docs/gone.md': no tracked file or folder docs/gone.md",
    "README.md:6: link 'docs/page.md#no-such-heading': no heading in docs/page.md has the id 'no-such-heading'",
    "README.md:7: link 'docs/page.md#twice-2': no heading in docs/page.md has the id 'twice-2'",
    "README.md:8: link 'docs/missing.png': no tracked file or folder docs/missing.png",
    "README.md:16: link '../outside.md' leaves the repository",
    "README.md:19: link 'docs/page.md#Twice': no heading in docs/page.md has the id 'Twice'",
    "docs/page.md:6: link '../src/a.cpp#top': anchor on src/a.cpp, which is no Markdown page",
    "README.md: no link to docs/unlinked.md, a page of docs/",
]


def self_test():
    pages = sorted(p for p in FIXTURE if p.endswith(".md"))
    got = check(pages, set(FIXTURE), FIXTURE.__getitem__)
    if got != FIXTURE_FAULTS:
        print("check-links: the self-test's fixture gave other faults than it holds:", file=sys.stderr)
        print("  got:\n    " + "\n    ".join(got), file=sys.stderr)
        print("  expected:\n    " + "\n    ".join(FIXTURE_FAULTS), file=sys.stderr)
        return False
    print(f"check-links: self-test found the {len(FIXTURE_FAULTS)} faults of its fixture")
    return True


def check_tree():
    listed = subprocess.run(["git", "ls-files", "-z"], check=True, capture_output=True, text=True)
    tracked = {p for p in listed.stdout.split("\0") if p}
    pages = sorted(p for p in tracked if p.endswith(".md") and os.path.isfile(p))

    def read(path):
        with open(path, encoding="utf-8") as f:
            return f.read()

    faults = check(pages, tracked, read)
    for fault in faults:
        print(fault, file=sys.stderr)
    if faults:
        print(f"check-links: {len(faults)} fault(s): links that point nowhere, or pages the README does not link", file=sys.stderr)
        return False
    print(f"check-links: every relative link and anchor in {len(pages)} Markdown files resolves")
    return True


arguments = sys.argv[1:]
if arguments not in ([], ["--self-test"]):
    print("usage: bash scripts/check-links.sh [--self-test]", file=sys.stderr)
    sys.exit(2)
if not self_test():
    sys.exit(1)
if arguments == [] and not check_tree():
    sys.exit(1)
PYTHON
