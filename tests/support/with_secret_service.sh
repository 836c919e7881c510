#!/bin/sh
# Runs a command on a private D-Bus session with an unlocked GNOME keyring (Secret Service), in a
# throw-away HOME, so that the tests never touch the user's own keyring. The keyring daemon ends
# with the session bus. There is no display, so every prompt of the keyring (to unlock it) is
# refused at once. The command learns the setup from ORLENTA_TEST_SECRET_SERVICE ("login": an
# unlocked login keyring, the default one) and its password from ORLENTA_TEST_KEYRING_PASSWORD.
set -eu
home="$(mktemp -d /tmp/orlenta-keyring.XXXXXX)"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
  ORLENTA_TEST_SECRET_SERVICE=login ORLENTA_TEST_KEYRING_PASSWORD=test-keyring
unset DISPLAY
dbus-run-session -- sh -c '
  printf %s "$ORLENTA_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  exec "$@"' sh "$@"
