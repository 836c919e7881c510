#!/usr/bin/env bash
# The print soak, run by hand: bench/soak.sh [soak.mjs options]
# (--protocol posnet|elzab|thermal (repeatable; default all three), --jobs N (default 60),
# --seed S (replays a run's choices), --out DIR (default /tmp/orlenta-soak-<seed>)).
# Builds the program in Release, without the tests, in build-soak/ (its own folder, so that the
# release script's settings stay out of it), and the fake service, the printer simulator and the
# display probe in build/ (scripts/build.sh), then runs bench/soak.mjs under Node. Needs Xvfb and
# trayer, as the end-to-end tests do. See bench/README.md for what it does and what its figures
# mean.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
soak="$root/build-soak"
if [ ! -f "$soak/CMakeCache.txt" ]; then
  mkdir -p "$soak"
  launcher=()
  command -v ccache >/dev/null 2>&1 && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  cmake -S "$root" -B "$soak" -DCMAKE_BUILD_TYPE=Release -DORLENTA_BUILD_TESTS=OFF "${launcher[@]}" >"$soak/configure.log" 2>&1 ||
    { cat "$soak/configure.log"; exit 1; }
fi
# The same compiler cache settings as scripts/build.sh, with the program's own folder.
ORLENTA_BUILD_DIR="$soak" "$root/scripts/build.sh" orlenta-integrator
"$root/scripts/build.sh" fake_cloud_server printer_sim_server x11_probe
exec node --experimental-websocket --no-warnings "$root/bench/soak.mjs" --program "$soak/orlenta-integrator" "$@"
