#!/usr/bin/env bash
# Checks that object files of ours hold no code that runs when the library is
# loaded or unloaded: no static constructor or destructor (GCC's
# _GLOBAL__sub_I_ / _GLOBAL__sub_D_ functions), no entry in a .ctors, .dtors,
# .init_array or .fini_array section, no exit-time handler registered with
# atexit (how GCC destroys a static object with a destructor), and no use of
# the C++ exception runtime, whose static link into a DLL brings in a
# load-time constructor of the runtime's own (its emergency exception pool).
# A DLL's loader lock is held while such code runs, and a static lock
# destroyed at exit could still be taken by a host thread that outlives it.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check-no-load-time-code.sh OBJECT..." >&2; exit 2; }

tool() {  # the MinGW-w64 binutils for COFF objects, the host's otherwise
  command -v "x86_64-w64-mingw32-$1" || command -v "$1"
}
nm=$(tool nm)
objdump=$(tool objdump)

# CMake hands a target's objects over as one ;-separated argument.
objects=()
for arg in "$@"; do
  IFS=';' read -r -a parts <<<"$arg"
  objects+=("${parts[@]}")
done

status=0
for object in "${objects[@]}"; do
  found=$(
    "$nm" "$object" | awk '$NF ~ /^_GLOBAL__sub_[ID]_/ { print "function " $NF }
                           $1 == "U" && $2 ~ /^(atexit|__cxa_atexit|at_quick_exit)$/ { print "call to " $2 }
                           $1 == "U" && $2 ~ /^__gxx_personality_/ { print "use of the C++ exception runtime (" $2 ")" }'
    "$objdump" -h "$object" | awk '$2 ~ /^\.(ctors|dtors|init_array|fini_array)/ { print "section " $2 }'
  )
  if [ -n "$found" ]; then
    echo "check-no-load-time-code: $object runs, or brings in, code at load or unload:" >&2
    sed 's/^/  /' <<<"$found" >&2
    status=1
  fi
done
[ $status -eq 0 ] && echo "check-no-load-time-code: no load- or unload-time code in ${#objects[@]} object files"
exit $status
