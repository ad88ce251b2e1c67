#!/bin/bash
# The C++ sources are laid out as .clang-format says; names every file that
# is not. tools/check-format.sh --fix rewrites them in place.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
mapfile -t files < <(git ls-files '*.cpp' '*.h' '*.c' | grep -E '^(src|client|sample|tests|collector)/')
if [ "${1:-}" = --fix ]; then clang-format -i "${files[@]}"; exit 0; fi
bad=()
for f in "${files[@]}"; do
  clang-format --dry-run --Werror "$f" >/dev/null 2>&1 || bad+=("$f")
done
if [ ${#bad[@]} -gt 0 ]; then
  printf '%s\n' "${bad[@]}"
  echo "check-format: FAILED: ${#bad[@]} file(s) differ from .clang-format (tools/check-format.sh --fix)"
  exit 1
fi
echo "check-format: ${#files[@]} files as .clang-format lays them out"
