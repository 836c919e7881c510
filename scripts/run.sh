#!/usr/bin/env bash
# Starts the built program, or says how to give it a display.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORLENTA_BUILD_DIR:-$root/build}"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  "$root/scripts/sample_db.sh" start
  cat <<MSG
Built: $build/orlenta-integrator
There is no display here. Start the program on one, for example on a virtual one with a tray host
and a window manager (any will do; without one the windows have no frame and may not keep their
size):
  Xvfb :5 -screen 0 1280x800x24 &
  sleep 1
  DISPLAY=:5 trayer --edge top --align right --widthtype pixel --width 200 --height 32 &
  DISPLAY=:5 openbox &          # apt install openbox
  DISPLAY=:5 $build/orlenta-integrator
Where this machine had no clinic database, a sample one is served on 127.0.0.1:3050
(stop it with scripts/sample_db.sh stop).
MSG
  exit 0
fi
"$root/scripts/sample_db.sh" start
trap '"$root/scripts/sample_db.sh" stop' EXIT
"$build/orlenta-integrator" "$@"
