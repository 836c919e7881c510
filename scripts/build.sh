#!/usr/bin/env bash
# Configures and builds the program and its tests into build/. Quiet unless something fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORLENTA_BUILD_DIR:-$root/build}"
mkdir -p "$build"
log="$build/build.log"
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$log" 2>&1 || { cat "$log"; exit 1; }
fi
cmake --build "$build" -j "$(nproc)" >"$log" 2>&1 || { grep -E "error|Error" "$log" | head -40; echo "Build failed: see $log"; exit 1; }
