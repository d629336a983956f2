# What the scripts that run programs under Wine share; sourced, not run.
#
#   source scripts/wine-lib.sh
#   wine_find NAME               sets wine and wineserver, or stops NAME
#   wine_processes PREFIX PROGRAM...
#                                prints "PID COMMAND" for each process of the
#                                Wine prefix PREFIX that runs one of the
#                                PROGRAMs (names without ".exe")
#   wine_install_standins PREFIX STANDIN
#                                puts STANDIN in PREFIX's system directory as
#                                shutdown.exe, rundll32.exe, timeout.exe and
#                                powershell.exe

# Debian's wine64 keeps its launcher and server in Wine's own library
# folder, not on PATH.
wine_find() {
  wine=$(dpkg -L wine64 | grep -E '/wine64$' | head -n 1)
  wineserver=$(dpkg -L wine64 | grep -E '/wineserver64$' | head -n 1)
  if [ ! -x "$wine" ] || [ ! -x "$wineserver" ]; then
    echo "$1: wine64's launcher or server not found" >&2
    exit 1
  fi
}

# Seen from Linux: a process belongs to a prefix through its environment,
# and Wine shows a Windows process by its command line, whose first word
# names the program with or without quotes, its folder and ".exe".
wine_processes() {
  local prefix=$1; shift
  local environ pid command program wanted
  for environ in /proc/[0-9]*/environ; do
    pid=${environ#/proc/}
    pid=${pid%/environ}
    tr '\0' '\n' 2>/dev/null <"$environ" | grep -qxF "WINEPREFIX=$prefix" || continue
    command=$(tr '\0' ' ' 2>/dev/null <"/proc/$pid/cmdline" || true)
    program=${command%% *}
    program=${program//\"/}
    program=${program##*\\}
    program=${program,,}
    program=${program%.exe}
    for wanted in "$@"; do
      if [ "$program" = "$wanted" ]; then
        echo "$pid $command"
        break
      fi
    done
  done
}

# In place of the programs the Windows backend starts. Wine runs its own
# builtin program instead of a file in system32 unless the program is named
# native in WINEDLLOVERRIDES ("shutdown.exe,rundll32.exe,timeout.exe,
# powershell.exe=n").
wine_install_standins() {
  local system32=$1/drive_c/windows/system32 name
  for name in shutdown.exe rundll32.exe timeout.exe; do
    cp "$2" "$system32/$name"
  done
  mkdir -p "$system32/WindowsPowerShell/v1.0"
  cp "$2" "$system32/WindowsPowerShell/v1.0/powershell.exe"
}
