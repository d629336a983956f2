#!/usr/bin/env bash
# Checks that a built pmkclock library exports exactly the five functions of
# its public header, undecorated: a Windows DLL through its export table, an
# ELF shared object through its dynamic symbol table. A DLL must also import
# from no DLL but KERNEL32.dll and the C runtime (the compiler's runtime is
# linked in; powrprof.dll, advapi32.dll and user32.dll are loaded from the
# system directory on demand).
set -euo pipefail
library=${1:?usage: check-exports.sh LIBRARY}
expected=$'pmk_abort\npmk_free_string\npmk_last_error\npmk_schedule\npmk_status'

case "$library" in
  *.dll)
    objdump=$(command -v x86_64-w64-mingw32-objdump || command -v objdump)
    foreign=$("$objdump" -p "$library" | awk '/DLL Name:/ { print $3 }' |
      grep -viE '^(kernel32|msvcrt|ucrtbase|api-ms-win-crt-[a-z0-9-]+)\.dll$' || true)
    if [ -n "$foreign" ]; then
      echo "check-exports: $library imports from more than KERNEL32.dll and the C runtime:" \
           "$foreign" >&2
      exit 1
    fi
    actual=$("$objdump" -p "$library" |
      awk '/^\[Ordinal\/Name Pointer\] Table/ { in_table = 1; next }
           in_table && NF == 0 { in_table = 0 }
           in_table { print $NF }' | sort)
    ;;
  *)
    actual=$(nm -D --defined-only "$library" | awk '$2 ~ /^[A-Z]$/ { print $3 }' |
      grep -vx -e _init -e _fini | sort)
    ;;
esac

if [ "$actual" != "$expected" ]; then
  echo "check-exports: $library exports:" >&2
  printf '%s\n' "${actual:-(nothing)}" >&2
  echo "check-exports: expected exactly:" >&2
  printf '%s\n' "$expected" >&2
  exit 1
fi
echo "check-exports: $library exports exactly the five functions"
