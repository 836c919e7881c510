#!/bin/sh
# Runs a command on a private D-Bus session with an unlocked GNOME keyring (Secret Service), in a
# throw-away HOME, so that the tests never touch the user's own keyring. The keyring daemon ends
# with the session bus.
set -eu
home="$(mktemp -d /tmp/orlenta-keyring.XXXXXX)"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" ORLENTA_TEST_SECRET_SERVICE=1
unset DISPLAY
dbus-run-session -- sh -c '
  printf test-keyring | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"
