#!/bin/bash
# The longer run of the hand-over block fuzzer: seeded blocks against the
# real Faultpost under wine64, in a throw-away Wine session. Every seed is
# tried (findings do not stop the run); the summary line tells how many.
#   tools/fuzz-block.sh [SEEDS]      SEEDS like 1-500 (the default) or 7,12,40-60
# Needs a built x86_64 edition (tools/build.sh).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
seeds=${1:-1-500}
exec "$root/tools/with-wine-session.sh" python3 "$root/tests/e2e/block_fuzz_test.py" \
  --bin "$root/build/x86_64/bin" --source "$root" --seeds "$seeds" --keep-going
