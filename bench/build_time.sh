#!/usr/bin/env bash
# Build time, run by hand: bench/build_time.sh [SOURCE] [FOLDER]
# Times a clean build of the program alone, then an incremental one, and prints both wall times
# (with the clean build's CPU time). Clean: a fresh build folder FOLDER (default
# /tmp/orlenta-build-time, removed first), Release, without the tests, ccache off, -j$(nproc),
# target orlenta-integrator. Incremental: src/fiscal/drivers/posnet.cpp touched and the same
# target built again. SOURCE (default this checkout) may be another checkout, e.g. an older
# commit, to time it the same way. Take figures on an otherwise idle machine: other builds on it
# lengthen both.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="$(cd "${1:-$root}" && pwd)"
build="${2:-/tmp/orlenta-build-time}"
jobs="$(nproc)"
export CCACHE_DISABLE=1
if [ -e "$build" ] && [ ! -f "$build/CMakeCache.txt" ] && [ -n "$(ls -A "$build" 2>/dev/null)" ]; then
  echo "$build is not an empty or build folder: give another" >&2
  exit 2
fi
rm -rf "$build"
mkdir -p "$build"
log="$build/build-time.log"
cmake -S "$src" -B "$build" -DCMAKE_BUILD_TYPE=Release -DORLENTA_BUILD_TESTS=OFF >"$log" 2>&1 ||
  { cat "$log"; exit 1; }

# Wall, user and system seconds of one build of the program, the compilers' time included.
TIMEFORMAT='%R %U %S'
build_program() {
  { time cmake --build "$build" -j "$jobs" --target orlenta-integrator >>"$log" 2>&1; } 2>"$build/time.txt" ||
    { tail -40 "$log"; exit 1; }
}
build_program
read -r clean_wall clean_user clean_sys <"$build/time.txt"
touch "$src/src/fiscal/drivers/posnet.cpp"
build_program
read -r incr_wall _ _ <"$build/time.txt"

echo "clean build: $clean_wall s wall ($clean_user s user, $clean_sys s sys, -j$jobs)"
echo "after touching src/fiscal/drivers/posnet.cpp: $incr_wall s wall"
