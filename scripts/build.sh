#!/usr/bin/env bash
# Configures and builds the program and its tests into build/, or only the targets named
# (scripts/build.sh orlenta-integrator). Quiet unless something fails.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORLENTA_BUILD_DIR:-$root/build}"
mkdir -p "$build"
log="$build/build.log"
launcher=()
# Worktrees of one repository compile the same sources; a shared compiler cache saves most of it.
if command -v ccache >/dev/null 2>&1; then
  export CCACHE_BASEDIR="${CCACHE_BASEDIR:-$(dirname "$root")}"
  # Debug info names the build folder; without this every worktree misses the cache.
  export CCACHE_NOHASHDIR="${CCACHE_NOHASHDIR:-1}"
  # The precompiled headers (src/CMakeLists.txt) hit the cache only with these.
  export CCACHE_SLOPPINESS="${CCACHE_SLOPPINESS:+$CCACHE_SLOPPINESS,}pch_defines,time_macros"
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${launcher[@]}" >"$log" 2>&1 || { cat "$log"; exit 1; }
fi
targets=()
[ $# -gt 0 ] && targets=(--target "$@")
cmake --build "$build" -j "$(nproc)" "${targets[@]}" >"$log" 2>&1 || { grep -E "error|Error" "$log" | head -40; echo "Build failed: see $log"; exit 1; }
