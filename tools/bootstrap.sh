#!/bin/bash
# Prepares a Debian 12 machine to build and test Faultpost: apt packages,
# deb-src, and OpenSSL / JsonCpp cross-built for both mingw targets from
# Debian's source packages. Idempotent; a warm run only checks stamps.
# Every failure ends with one "bootstrap: FAILED: ..." line and a non-zero
# exit; the output of the failing command is kept in $CACHE/logs.
set -euo pipefail

CACHE=${FAULTPOST_DEPS:-/var/cache/faultpost-deps}
PACKAGES=(g++-mingw-w64-x86-64-win32 g++-mingw-w64-i686-win32 wine64 xvfb x11-apps
  imagemagick xdotool cmake ninja-build dpkg-dev googletest libz-mingw-w64-dev
  python3 fonts-wqy-zenhei openssl make perl binutils-mingw-w64-x86-64
  binutils-mingw-w64-i686 clang-format clang-tidy)
# The collector (a Linux service) names its own Debian packages.
ROOT=$(cd "$(dirname "$0")/.." && pwd)
if [ -f "$ROOT/collector/packages.txt" ]; then
  PACKAGES+=($(grep -v '^#' "$ROOT/collector/packages.txt"))
fi
SRC_LIST=/etc/apt/sources.list.d/faultpost-deb-src.sources
LOGS=$CACHE/logs
# An unfetchable source version is tried again after this many minutes.
RETRY_MINUTES=720

log() { echo "bootstrap: $*" >&2; }
# Failures inside command substitutions and background builds are reported
# where they happen; the marker keeps the caller from reporting them twice.
REPORTED=$(mktemp)
fail() { echo "bootstrap: FAILED: $*" >&2; echo x >>"$REPORTED"; exit 1; }
on_error() { [ -s "$REPORTED" ] || echo "bootstrap: FAILED: line $1: \"$2\" exited with $3" >&2; exit 1; }
trap 'on_error $LINENO "$BASH_COMMAND" $?' ERR
trap 'rm -f "$REPORTED"' EXIT

as_root() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi; }

# Runs a step with its output in a log file; on failure names the step,
# shows the last lines of its output and fails.
step() { # name description command...
  local name=$1 what=$2; shift 2
  mkdir -p "$LOGS"
  if ! "$@" >"$LOGS/$name.log" 2>&1; then
    tail -n 8 "$LOGS/$name.log" | sed 's/^/bootstrap:   | /' >&2
    fail "$what (full output: $LOGS/$name.log)"
  fi
}

mkdir -p "$CACHE" 2>/dev/null || fail "cannot create the dependency cache $CACHE"
[ -w "$CACHE" ] || fail "the dependency cache $CACHE is not writable"

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

have_deb_src() { grep -rqsE '^(Types: *deb-src|deb-src )' /etc/apt/sources.list /etc/apt/sources.list.d/; }
updated=0
apt_update() { step apt-update "apt-get update (is the Debian archive reachable?)" as_root apt-get update; updated=1; }
if ! have_deb_src; then
  log "enabling deb-src"
  as_root tee "$SRC_LIST" >/dev/null <<SRC
Types: deb-src
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb-src
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SRC
  apt_update
fi
if [ ${#missing[@]} -gt 0 ]; then
  log "installing ${missing[*]}"
  [ $updated = 1 ] || apt_update
  step apt-install "apt-get install of ${missing[*]}" \
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
fi

# Source versions apt knows, newest first. apt's index can name a version
# that is not served (a security upload whose .dsc answers 404), so callers
# fall back along this list.
src_versions() { # package
  local versions
  versions=$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u) || true
  if [ -z "$versions" ] && [ $updated = 0 ]; then
    apt_update
    versions=$(apt-cache showsrc "$1" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -u) || true
  fi
  [ -n "$versions" ] || fail "apt lists no source package $1 (is deb-src enabled?)"
  local sorted=() v i
  for v in $versions; do
    i=${#sorted[@]}
    sorted+=("$v")
    while [ "$i" -gt 0 ] && dpkg --compare-versions "${sorted[i-1]}" lt "$v"; do
      sorted[i]=${sorted[i-1]}; sorted[i-1]=$v; i=$((i - 1))
    done
  done
  printf '%s\n' "${sorted[@]}"
}

fetch_source() { # name version -> 0 when $CACHE/src/name_version holds the unpacked source
  local dir="$CACHE/src/$1_$2" mark="$CACHE/src/$1_$2.unfetchable"
  [ -f "$dir/.extracted" ] && return 0
  if [ -f "$mark" ] && [ -z "$(find "$mark" -mmin +$RETRY_MINUTES)" ]; then return 1; fi
  rm -rf "$dir"; mkdir -p "$dir" "$LOGS"
  if (cd "$dir" && apt-get source -q "$1=$2") >"$LOGS/fetch-$1_$2.log" 2>&1; then
    rm -f "$mark"; touch "$dir/.extracted"; return 0
  fi
  log "source $1 $2 could not be fetched (see $LOGS/fetch-$1_$2.log); trying an older version"
  rm -rf "$dir"; touch "$mark"; return 1
}

source_dir() { find "$CACHE/src/$1_$2" -mindepth 1 -maxdepth 1 -type d | head -1; }

# The newest version that is already built for both targets or can be
# fetched now; a newer fetchable version wins over an older build, so a
# security update is picked up as soon as it is served.
choose_version() { # package stamp-prefix
  local v
  for v in $(src_versions "$1"); do
    if [ -f "$CACHE/x86_64/$2-$v/.done" ] && [ -f "$CACHE/i686/$2-$v/.done" ]; then echo "$v"; return 0; fi
    if fetch_source "$1" "$v"; then echo "$v"; return 0; fi
  done
  fail "no listed source version of $1 could be fetched: $(src_versions "$1" | tr '\n' ' ')"
}

# Faultpost uses MD5 and the RC4 stream cipher of libcrypto, nothing else:
# every algorithm, protocol and subsystem that can be left out is.
OPENSSL_OFF=(no-shared no-asm no-tests no-engine no-dso no-async no-threads no-sock
  no-ssl no-tls no-dtls no-legacy no-aria no-bf no-blake2 no-camellia no-cast no-chacha
  no-cmac no-cms no-comp no-ct no-des no-dh no-dsa no-ec no-ec2m no-idea no-md4 no-mdc2
  no-ocb no-ocsp no-poly1305 no-rc2 no-rfc3779 no-rmd160 no-scrypt no-seed no-siphash
  no-siv no-sm2 no-sm3 no-sm4 no-srp no-srtp no-ts no-whirlpool no-cmp no-gost
  no-psk no-ui-console no-autoload-config no-padlockeng no-capieng no-multiblock
  no-uplink)

build_openssl() { # target version
  local target=$1 ver=$2 out="$CACHE/$1/openssl-$2"
  [ -f "$out/.done" ] && return 0
  local work="$CACHE/build/$target-openssl-$ver"
  log "building OpenSSL $ver for $target"
  rm -rf "$work" "$out"; mkdir -p "$CACHE/build"; cp -a "$(source_dir openssl "$ver")" "$work"
  local conf=mingw64; [ "$target" = i686 ] && conf=mingw
  step "openssl-configure-$target" "OpenSSL $ver configure for $target" \
    bash -c "cd '$work' && ./Configure $conf ${OPENSSL_OFF[*]} --cross-compile-prefix=$target-w64-mingw32- --prefix='$out'"
  step "openssl-build-$target" "OpenSSL $ver build for $target" \
    make -C "$work" -j"$(nproc)" build_generated libcrypto.a
  mkdir -p "$out/lib" "$out/include"
  cp "$work/libcrypto.a" "$out/lib/"
  cp -r "$work/include/openssl" "$out/include/"
  rm -rf "$work"; touch "$out/.done"
}

build_jsoncpp() { # target version
  local target=$1 ver=$2 out="$CACHE/$1/jsoncpp-$2"
  [ -f "$out/.done" ] && return 0
  local src; src=$(source_dir libjsoncpp "$ver")
  log "building JsonCpp $ver for $target"
  rm -rf "$out"; mkdir -p "$out/lib" "$out/obj"
  local f
  for f in "$src"/src/lib_json/*.cpp; do
    step "jsoncpp-$target" "JsonCpp $ver compile of $(basename "$f") for $target" \
      "$target-w64-mingw32-g++" -std=c++17 -O2 -I"$src/include" -c "$f" -o "$out/obj/$(basename "$f" .cpp).o"
  done
  step "jsoncpp-$target" "JsonCpp $ver archive for $target" \
    "$target-w64-mingw32-ar" rcs "$out/lib/libjsoncpp.a" "$out"/obj/*.o
  rm -rf "$out/obj"; cp -r "$src/include" "$out/include"
  touch "$out/.done"
}

ossl=$(choose_version openssl openssl)
json=$(choose_version libjsoncpp jsoncpp)
if [ "${1:-}" = --serial ]; then
  for t in x86_64 i686; do build_openssl $t "$ossl"; done
else
  # Each build runs in its own subshell so a failure there still fails here.
  pids=()
  for t in x86_64 i686; do build_openssl $t "$ossl" & pids+=($!); done
  for p in "${pids[@]}"; do wait "$p" || exit 1; done
fi
for t in x86_64 i686; do build_jsoncpp $t "$json"; done

# One small file the CMake toolchains read, so configure never guesses.
for t in x86_64 i686; do
  cat > "$CACHE/$t/deps.cmake" <<CM
set(FAULTPOST_OPENSSL_ROOT "$CACHE/$t/openssl-$ossl")
set(FAULTPOST_JSONCPP_ROOT "$CACHE/$t/jsoncpp-$json")
CM
done
log "OpenSSL $ossl and JsonCpp $json ready in $CACHE"
echo "$CACHE"
