#!/bin/bash
# Runs a command inside a fresh throw-away Wine prefix with its own Xvfb
# display; both are torn down afterwards, whatever the command did.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
session=$(mktemp -d /tmp/faultpost-wine.XXXXXX)
export WINEPREFIX=$session/prefix WINEDEBUG=-all
# Xvfb picks a free display itself and tells us which: sessions started at
# the same moment (parallel CI jobs, several developers) never collide.
exec 3< <(Xvfb -displayfd 4 -screen 0 1280x1024x24 -nolisten tcp 4>&1 >/dev/null 2>&1)
xvfb=$!
read -r -t 30 n <&3 || { echo "with-wine-session: FAILED: Xvfb did not start" >&2; exit 1; }
display=:$n
export DISPLAY=$display
cleanup() {
  WINEPREFIX=$WINEPREFIX /usr/lib/wine/wineserver -k >/dev/null 2>&1
  kill "$xvfb" >/dev/null 2>&1; wait "$xvfb" 2>/dev/null
  rm -rf "$session"
}
trap cleanup EXIT
"$here/wine-prefix.sh" "$WINEPREFIX"
# One persistent server, started and warmed before the tests: programs that
# start together in a fresh prefix otherwise race to bring up the server and
# its helper processes, and one of them could stall for minutes.
/usr/lib/wine/wineserver -p
/usr/lib/wine/wine64 cmd /c exit >/dev/null 2>&1 || true
"$@"
