#!/usr/bin/env bash
# Checks that a built pmkclock library exports exactly the five functions of
# its public header, undecorated: a Windows DLL through its export table, an
# ELF shared object through its dynamic symbol table. A DLL must also import
# from no DLL but KERNEL32.dll and the C runtime (the compiler's runtime is
# linked in; powrprof.dll, advapi32.dll and user32.dll are loaded from the
# system directory on demand).
# An ELF library must need no library but the C library's own and the C++
# runtime's (libsystemd is loaded with dlopen when the bus is first needed).
set -euo pipefail
# A build tree's library may need more, as its build says: --sanitized, the
# sanitizers' runtimes; --shared-yyjson, a yyjson that is not linked in.
library=${1:?usage: check-exports.sh LIBRARY [--sanitized] [--shared-yyjson]}
shift
runtimes='(libc|libm|libdl|libpthread|librt)\.so\.[0-9]+|ld-linux[-a-z0-9_.]*\.so\.[0-9]+|libstdc\+\+\.so\.6|libgcc_s\.so\.1'
for option in "$@"; do
  case "$option" in
    --sanitized) runtimes+='|lib(asan|ubsan|tsan|lsan)\.so\.[0-9]+' ;;
    --shared-yyjson) runtimes+='|libyyjson\.so\.[0-9]+' ;;
    *) echo "check-exports: unknown option $option" >&2; exit 2 ;;
  esac
done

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
    foreign=$(readelf -d "$library" | sed -n 's/.*(NEEDED).*\[\(.*\)\]$/\1/p' |
      grep -vxE "$runtimes" || true)
    if [ -n "$foreign" ]; then
      echo "check-exports: $library needs more than the C library and the C++ runtime:" \
           $foreign >&2
      exit 1
    fi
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
