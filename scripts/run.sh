#!/usr/bin/env bash
# Starts the built program, or says how to give it a display.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORLENTA_BUILD_DIR:-$root/build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  cat <<MSG
Built: $build/orlenta-integrator
There is no display here. Start the program on one, for example on a virtual one with a tray host:
  Xvfb :5 -screen 0 1280x800x24 & sleep 1
  DISPLAY=:5 trayer --edge top --align right --widthtype pixel --width 200 --height 32 &
  DISPLAY=:5 $build/orlenta-integrator
MSG
  exit 0
fi
exec "$build/orlenta-integrator" "$@"
