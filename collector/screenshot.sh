#!/bin/bash
# Retakes docs/collector.png and docs/collector-group.png: runs the crash
# demo (which leaves its collector's data in build/demo-collector), serves
# that data and photographs the pages with headless Chromium.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tools/demo.sh" >/dev/null
token=demo-operator-token
out=$(mktemp)
"$root/build/collector/faultpost-collector" --data "$root/build/demo-collector" --port 0 --token "$token" >"$out" &
pid=$!
trap 'kill $pid 2>/dev/null; rm -f "$out"' EXIT
for _ in $(seq 100); do grep -q 'pages at' "$out" && break; sleep 0.1; done
url=$(sed -n 's/^collector: listening on \(http:[^ ]*\)$/\1/p' "$out" | head -1)
shoot() { # file path-after-login size
  local profile; profile=$(mktemp -d)
  chromium --headless=new --no-sandbox --disable-gpu --no-first-run --hide-scrollbars --user-data-dir="$profile" \
    --window-size="$3" --screenshot="$1" "${url}login?token=$token&next=$2" >/dev/null 2>&1
  rm -rf "$profile"
}
shoot "$root/docs/collector.png" / 1280,360
shoot "$root/docs/collector-group.png" /group/1 1280,900
echo "screenshots in docs/collector.png and docs/collector-group.png"
