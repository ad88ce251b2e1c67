#!/bin/bash
# Runs clang-tidy (.clang-tidy) over src/ and client/ as the x86_64 edition
# compiles them, against the mingw-w64 headers. Any finding fails.
# Usage: run-clang-tidy.sh BUILD_DIR (configured with compile commands)
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:?usage: run-clang-tidy.sh BUILD_DIR}
[ -f "$build/compile_commands.json" ] || { echo "clang-tidy: FAILED: no $build/compile_commands.json" >&2; exit 1; }
# clang needs the C++ and mingw headers of the cross compiler spelled out;
# gcc's own intrinsics headers stay out (clang brings its own).
args=(--extra-arg=--target=x86_64-w64-windows-gnu)
while read -r dir; do args+=("--extra-arg=-isystem$dir"); done < <(
  echo | x86_64-w64-mingw32-g++-win32 -xc++ -E -v - 2>&1 | sed -n '/#include <...>/,/End of/p' | grep '^ /' | grep -vE '/include(-fixed)?$|/backward$' | sed 's/^ //'
  x86_64-w64-mingw32-g++-win32 -print-sysroot >/dev/null 2>&1; echo /usr/x86_64-w64-mingw32/include)
files=$(cd "$root" && git ls-files 'src/*.cpp' 'client/*.cpp' | sed "s#^#$root/#")
log=$(mktemp)
echo "$files" | xargs -P "$(nproc)" -n 4 clang-tidy -p "$build" --quiet "${args[@]}" >"$log" 2>&1
status=$?
grep -E 'warning:|error:' "$log" | sort -u
if [ $status -ne 0 ]; then
  echo "clang-tidy: FAILED: findings above (full output: $log)" >&2
  exit 1
fi
echo "clang-tidy: $(echo "$files" | wc -l) files, no findings"
rm -f "$log"
