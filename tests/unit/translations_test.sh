#!/usr/bin/env bash
# The catalogues of po/, checked as a translator's tools check them.
#
#   translations_test.sh complete   every language: msgfmt --check passes, all translated, none fuzzy
#   translations_test.sh template   extracting again finds no message that po/pmktimer.pot lacks, nor it one too many
#   translations_test.sh plural     each Plural-Forms header is the one gettext knows for its language
set -euo pipefail
cd "$(dirname "$0")/../.."
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mapfile -t languages < <(grep -v '^#' po/LINGUAS | tr ' ' '\n' | sed '/^$/d')
[ ${#languages[@]} -gt 0 ] || { echo "FAIL: po/LINGUAS names no language"; exit 1; }
failed=0

case ${1:-} in
  complete)
    for language in "${languages[@]}"; do
      po=po/$language.po
      if ! stats=$(LC_ALL=C msgfmt --check --statistics -o /dev/null "$po" 2>&1); then
        echo "FAIL $po: msgfmt --check:"; echo "$stats"; failed=1; continue
      fi
      # "N translated messages." and nothing else: no fuzzy, no untranslated.
      if ! grep -qE '^[0-9]+ translated messages?\.$' <<<"$stats"; then
        echo "FAIL $po is not complete: $stats"; failed=1; continue
      fi
      # The Win32 window formats with Windows' printf, which has no %1$s:
      # a translation keeps the directives in their order.
      if msgcat --no-wrap "$po" | grep -E '^msgstr(\[[0-9]+\])? ".*%[0-9]+\$' >"$work/positional"; then
        echo "FAIL $po reorders directives with %N\$ (keep them in order):"; cat "$work/positional"
        failed=1; continue
      fi
      # Every message of the template is there.
      if ! LC_ALL=C msgcmp "$po" po/pmktimer.pot >"$work/cmp" 2>&1; then
        echo "FAIL $po lacks messages of the template:"; cat "$work/cmp"; failed=1; continue
      fi
      echo "ok   $po: $stats"
    done
    ;;
  template)
    bash scripts/po-template.sh "$work/fresh.pot"
    # msgcmp DEF REF: every message of REF must be in DEF.
    if ! LC_ALL=C msgcmp --use-untranslated po/pmktimer.pot "$work/fresh.pot" >"$work/new" 2>&1; then
      echo "FAIL the sources have messages that po/pmktimer.pot lacks (run scripts/po-template.sh):"
      cat "$work/new"; failed=1
    fi
    if ! LC_ALL=C msgcmp --use-untranslated "$work/fresh.pot" po/pmktimer.pot >"$work/old" 2>&1; then
      echo "FAIL po/pmktimer.pot has messages that no source has any more (run scripts/po-template.sh):"
      cat "$work/old"; failed=1
    fi
    # A window's file that marks texts but is not in po/POTFILES would keep
    # them out of every catalogue.
    while IFS= read -r file; do
      grep -qx "$file" po/POTFILES ||
        { echo "FAIL $file marks texts for translation but po/POTFILES does not name it"; failed=1; }
    done < <(git ls-files 'tools/pmktimer/*.cpp' 'tools/pmktimer/*.h' 2>/dev/null |
               xargs grep -lE '\b(tr|tr_n|tr_printf|mark|in_own_words)\("' |
               grep -v '^tools/pmktimer/catalogue\.h$')
    [ $failed -eq 0 ] && echo "ok   po/pmktimer.pot holds exactly the sources' $(grep -c '^msgid ' "$work/fresh.pot") messages"
    ;;
  plural)
    for language in "${languages[@]}"; do
      po=po/$language.po
      have=$(msgcat --no-wrap "$po" | sed -n 's/^"Plural-Forms: *\(.*\)\\n"$/\1/p' | tr -d ' ')
      # msginit fills the header from gettext's own table of languages.
      LC_ALL=C msginit --no-translator --no-wrap -l "$language" -i po/pmktimer.pot -o "$work/$language.po" >/dev/null 2>&1
      want=$(sed -n 's/^"Plural-Forms: *\(.*\)\\n"$/\1/p' "$work/$language.po" | tr -d ' ')
      # gettext 0.21's table lacks the languages without plurals.
      case $want:$language in
        nplurals=INTEGER*:zh*|nplurals=INTEGER*:ja*|nplurals=INTEGER*:ko*|nplurals=INTEGER*:th*|\
        nplurals=INTEGER*:vi*|nplurals=INTEGER*:id*)
          want="nplurals=1;plural=0;" ;;
      esac
      if [ -z "$want" ] || [ "$want" = "nplurals=INTEGER;plural=EXPRESSION;" ]; then
        echo "FAIL $po: gettext knows no plural rule for '$language'"; failed=1
      elif [ "$have" != "$want" ]; then
        echo "FAIL $po: Plural-Forms is '$have', gettext's for '$language' is '$want'"; failed=1
      else
        echo "ok   $po: $have"
      fi
      sed -n 's/^"Language: *\(.*\)\\n"$/\1/p' "$po" | grep -qx "$language" ||
        { echo "FAIL $po: its Language header does not name '$language'"; failed=1; }
    done
    ;;
  *)
    echo "usage: translations_test.sh complete|template|plural" >&2; exit 2 ;;
esac
exit $failed
