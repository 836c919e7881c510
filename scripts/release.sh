#!/usr/bin/env bash
# Builds a release for the release server: the program in Release mode, its per-user installer,
# the installer's minisign signature (whose trusted comment names the version, which the
# program's updater requires), and the release description of the channel.
#
#   scripts/release.sh SECRET_KEY BASE_URL [CHANNEL]
#
# SECRET_KEY is the minisign secret key whose public half is built in as ORLENTA_UPDATER_PUBKEY
# (minisign asks for its password). BASE_URL is the release base address, built into the program
# as ORLENTA_RELEASE_BASE_URL; CHANNEL is "stable" (default) or "dev". Everything lands in
# build-release/publish/CHANNEL/, to be copied to BASE_URL/CHANNEL/ on the release server.
# Other build settings (ORLENTA_UPDATER_PUBKEY, ORLENTA_API_BASE_URL)
# come from ORLENTA_RELEASE_CMAKE_ARGS, e.g. ORLENTA_RELEASE_CMAKE_ARGS="-DORLENTA_UPDATER_PUBKEY=…".
set -euo pipefail
# What is published is readable by all and writable by its owner only, whatever the caller's umask.
umask 022
[ $# -ge 2 ] || { sed -n '2,13p' "$0"; exit 2; }
key="$1"
base="${2%/}"
channel="${3:-stable}"
case "$channel" in stable|dev) ;; *) echo "channel must be stable or dev" >&2; exit 2 ;; esac
root="$(cd "$(dirname "$0")/.." && pwd)"
build="$root/build-release"

# shellcheck disable=SC2086
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORLENTA_BUILD_TESTS=OFF ${ORLENTA_RELEASE_CMAKE_ARGS:-} \
  -DORLENTA_RELEASE_BASE_URL="$base"
cmake --build "$build" -j "$(nproc)"
(cd "$build" && cpack -G STGZ)

version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")"
file="orlenta-integrator-$version-linux-x86_64.sh"
out="$build/publish/$channel"
mkdir -p "$out"
chmod 755 "$out"
install -m 755 "$build/$file" "$out/$file"
rm -f "$out/$file.minisig"
minisign -S -s "$key" -m "$out/$file" -x "$out/$file.minisig" \
  -t "$(printf 'file:%s\tversion:%s' "$file" "$version")"
chmod 644 "$out/$file.minisig"

signature="$(base64 -w0 "$out/$file.minisig")"
pub_date="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
tmp="$(mktemp "$out/.latest-linux.json.XXXXXX")"
cat >"$tmp" <<JSON
{
  "version": "$version",
  "pub_date": "$pub_date",
  "platforms": {
    "linux-x86_64-sh": {
      "url": "$base/$channel/$file",
      "signature": "$signature"
    }
  }
}
JSON
chmod 644 "$tmp"
mv "$tmp" "$out/latest-linux.json"
echo "Release $version for \"$channel\" in $out"
