#!/usr/bin/env bash
# Extracts po/pmktimer.pot from the files that po/POTFILES names: every text
# a window shows, marked tr() or tr_n() (a number shown), tr_printf() (a
# printf format), in_own_words() (a library text quoted after it) or mark()
# (a table's text, translated where it is shown), and the desktop entry's and the metainfo's texts.
#
#   bash scripts/po-template.sh              writes po/pmktimer.pot
#   bash scripts/po-template.sh OUT.pot      writes OUT.pot (the test's fresh extraction)
set -euo pipefail
cd "$(dirname "$0")/.."
out=${1:-po/pmktimer.pot}
mapfile -t files < <(grep -v '^#' po/POTFILES | sed '/^$/d')
sources=() data=()
for f in "${files[@]}"; do
  case "$f" in *.cpp|*.h) sources+=("$f") ;; *) data+=("$f") ;; esac
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# No creation date, so that extracting again changes nothing unless a text did.
common=(--package-name=pmktimer --msgid-bugs-address=pmkclock --from-code=UTF-8
        --add-comments=TRANSLATORS: --sort-by-file)
LC_ALL=C.UTF-8 xgettext "${common[@]}" --language=C++ --keyword= --keyword=tr --keyword=tr_n:1,2 \
  --keyword=in_own_words:1 --keyword=mark --keyword=tr_printf:1 --flag=tr:1:c-format \
  --flag=tr_n:1:c-format --flag=tr_printf:1:c-format \
  --flag=tr_n:2:c-format --flag=in_own_words:1:c-format \
  -o "$work/code.pot" "${sources[@]}"
LC_ALL=C.UTF-8 xgettext "${common[@]}" -o "$work/data.pot" "${data[@]}"
{
  cat <<'HEADER'
# pmktimer's texts, as the windows, the desktop entry and the metainfo show them.
# Made by scripts/po-template.sh; do not edit: translate in po/LANGUAGE.po.
msgid ""
msgstr ""
"Project-Id-Version: pmktimer\n"
"Report-Msgid-Bugs-To: pmkclock\n"
"Language: \n"
"MIME-Version: 1.0\n"
"Content-Type: text/plain; charset=UTF-8\n"
"Content-Transfer-Encoding: 8bit\n"
"Plural-Forms: nplurals=INTEGER; plural=EXPRESSION;\n"

HEADER
  # Both parts as UTF-8 (xgettext names no charset for an ASCII-only part),
  # merged, without xgettext's own header.
  sed -i 's/charset=CHARSET/charset=UTF-8/' "$work/code.pot" "$work/data.pot"
  msgcat --no-wrap --use-first --sort-by-file "$work/code.pot" "$work/data.pot" |
    sed '1,/^$/d'
} >"$out"
