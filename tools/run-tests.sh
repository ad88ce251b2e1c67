#!/bin/bash
# The test command: prepares the machine, builds both editions, an
# undefined-behaviour edition of the unit tests and the collector, runs
# every Windows test under wine64 in a fresh Wine prefix, then the
# collector's own tests; fails when any of them fails. Extra arguments go
# to every ctest run.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
trap 'echo "run-tests: FAILED: \"$BASH_COMMAND\" exited with $?" >&2' ERR
"$root/tools/bootstrap.sh" >/dev/null
"$root/tools/build.sh"
ubsan=$root/build/x86_64-ubsan
if [ ! -f "$ubsan/build.ninja" ]; then
  cmake -S "$root" -B "$ubsan" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-x86_64.cmake" \
    -DFAULTPOST_UBSAN=ON >/dev/null
fi
ninja -C "$ubsan" -j "${FAULTPOST_JOBS:-$(nproc)}" | { grep -vE '^\[[0-9]+/[0-9]+\]|^ninja: (Entering|no work)' || true; }
jobs=${FAULTPOST_TEST_JOBS:-2}
status=0
"$root/tools/with-wine-session.sh" bash -c '
  status=0
  echo "== Windows tests (x86_64 edition) and gates"
  # A failed group runs once more, and both outcomes stay in the output:
  # one dialog group failed once in three full runs on a loaded machine
  # (no statistics seen within 120 s) and is not yet explained.
  ctest --test-dir "$0" --output-on-failure -j "$1" --repeat until-pass:2 "${@:3}" || status=1
  echo "== unit tests, undefined-behaviour edition"
  ctest --test-dir "$2" --output-on-failure -j "$1" -L unit "${@:3}" || status=1
  exit $status' "$root/build/x86_64" "$jobs" "$ubsan" "$@" || status=1
echo "== collector tests"
ctest --test-dir "$root/build/collector" --output-on-failure "$@" || status=1
[ $status = 0 ] || echo "run-tests: FAILED: some tests failed (see above)" >&2
exit $status
