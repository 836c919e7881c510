#!/usr/bin/env bash
# For a newcomer's machine without a clinic database: a local Firebird server on
# 127.0.0.1:3050 with a sample clinic database, and the clinic system's settings file naming it,
# so that autodetect, the connection test and an export work at once.
#   scripts/sample_db.sh start   start it (and create it the first time)
#   scripts/sample_db.sh stop    stop the server if this script started it
# An existing installation is never touched: when a settings file already names another
# database, or port 3050 is taken by another server, nothing is done.
set -euo pipefail
root_dir="$(cd "$(dirname "$0")/.." && pwd)"
sample=/var/lib/orlenta-sample
db="$sample/data/clinic.fdb"
password="${ORLENTA_FIREBIRD_FACTORY_PASSWORD:-plumbcart}"
base="${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}"
ini="$base/Zandor/Quorvel/Std/sanvira.ini"
sudo_cmd=""
[ "$(id -u)" -ne 0 ] && sudo_cmd="sudo"

ours() { [ -f "$ini" ] && grep -q "^LastDataFile=$db\$" "$ini"; }

case "${1:-}" in
  start)
    if [ -f "$ini" ] && ! ours; then exit 0; fi
    if ! $sudo_cmd test -f "$sample/server.pid" && (exec 3<>/dev/tcp/127.0.0.1/3050) 2>/dev/null; then
      echo "A server already listens on 127.0.0.1:3050; no sample clinic database was set up."
      exit 0
    fi
    $sudo_cmd "$root_dir/scripts/firebird.sh" start "$sample" 3050 "$password"
    if ! $sudo_cmd test -f "$db"; then
      fixture="$root_dir/tests/support/fixture"
      $sudo_cmd "$root_dir/scripts/firebird.sh" create "$sample" 3050 "$password" "$db" "$fixture/schema.sql" "$fixture/data.sql" $(ls "$fixture"/data_*.sql 2>/dev/null | sort)
      echo "Sample clinic database: $db (server on 127.0.0.1:3050)"
    fi
    if [ ! -f "$ini" ]; then
      mkdir -p "$(dirname "$ini")"
      printf '[Main]\nLastDataFile=%s\n' "$db" > "$ini"
      echo "Wrote $ini"
    fi
    ;;
  stop)
    if ours; then $sudo_cmd "$root_dir/scripts/firebird.sh" stop "$sample"; fi
    ;;
  *) echo "usage: $0 start|stop" >&2; exit 2 ;;
esac
