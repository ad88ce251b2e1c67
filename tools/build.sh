#!/bin/bash
# Configures and builds both editions: build/x86_64 (runs here, with tests)
# and build/i686 (compiled and linked only), then the collector natively
# into build/collector.
set -euo pipefail
trap 'echo "build: FAILED: \"$BASH_COMMAND\" exited with $?" >&2' ERR
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=${FAULTPOST_JOBS:-$(nproc)}
for target in x86_64 i686; do
  dir="$root/build/$target"
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S "$root" -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-$target.cmake" >/dev/null
  fi
  # Progress lines are dropped; errors and the exit status stay.
  ninja -C "$dir" -j "$jobs" | { grep -vE '^\[[0-9]+/[0-9]+\]|^ninja: (Entering|no work)' || true; }
done
# The collector is a Linux service, built with the host's compiler.
if [ ! -f "$root/build/collector/build.ninja" ]; then
  cmake -S "$root/collector" -B "$root/build/collector" -G Ninja >/dev/null
fi
ninja -C "$root/build/collector" -j "$jobs" | { grep -vE '^\[[0-9]+/[0-9]+\]|^ninja: (Entering|no work)' || true; }
