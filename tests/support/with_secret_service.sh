#!/bin/sh
# Runs a command on a private D-Bus session with a GNOME keyring (Secret Service), in a throw-away
# HOME, so that the tests never touch the user's own keyring. The keyring daemon ends with the
# session bus. There is no display, so every prompt of the keyring (to unlock it, to choose a
# password for a new one) is refused at once, unless a prompter takes it.
#
#   with_secret_service.sh [--no-default-keyring] [--prompter PROGRAM] [--reply-timeout MS] COMMAND...
#
# By default the daemon starts with an unlocked "login" keyring, the default one;
# --no-default-keyring starts it with none. PROGRAM stands in for the desktop's prompter; it
# prints a line once it is on the bus. With --reply-timeout the bus answers a call that got no
# reply within MS milliseconds with an error, as a client library's own time limit does, only
# sooner. The command learns the setup from ORLENTA_TEST_SECRET_SERVICE ("login" or "none",
# followed by "+prompter", then "+timeout") and the login keyring's password from
# ORLENTA_TEST_KEYRING_PASSWORD.
set -eu
keyring=login
prompter=
reply_timeout=
while [ $# -gt 0 ]; do
  case "$1" in
    --no-default-keyring) keyring=none; shift ;;
    --prompter) prompter="$2"; shift 2 ;;
    --reply-timeout) reply_timeout="$2"; shift 2 ;;
    *) break ;;
  esac
done
setup="$keyring${prompter:++prompter}${reply_timeout:++timeout}"
home="$(mktemp -d /tmp/orlenta-keyring.XXXXXX)"
trap 'rm -rf "$home"' EXIT
mkdir -m 700 "$home/run"
bus_config=
if [ -n "$reply_timeout" ]; then
  bus_config="$home/bus.conf"
  cat >"$bus_config" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <include>/usr/share/dbus-1/session.conf</include>
  <limit name="reply_timeout">$reply_timeout</limit>
</busconfig>
EOF
fi
export HOME="$home" XDG_RUNTIME_DIR="$home/run" XDG_DATA_HOME="$home/data" \
  ORLENTA_TEST_SECRET_SERVICE="$setup" ORLENTA_TEST_KEYRING_PASSWORD=test-keyring
unset DISPLAY
dbus-run-session ${bus_config:+--config-file="$bus_config"} -- sh -c '
  keyring=$1 prompter=$2
  shift 2
  if [ -n "$prompter" ]; then
    mkfifo "$HOME/prompter-ready"
    "$prompter" >"$HOME/prompter-ready" &
    read -r ready <"$HOME/prompter-ready"
  fi
  if [ "$keyring" = login ]; then
    printf %s "$ORLENTA_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  else
    gnome-keyring-daemon --start --components=secrets >/dev/null 2>&1
  fi
  exec "$@"' sh "$keyring" "$prompter" "$@"
