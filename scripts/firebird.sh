#!/usr/bin/env bash
# A private Firebird 3 server on loopback, for the tests and for ./run:
#   scripts/firebird.sh start ROOT PORT PASSWORD   set up ROOT (once) and start the server
#   scripts/firebird.sh stop ROOT                  stop it
#   scripts/firebird.sh isql ROOT PORT PASSWORD DB FILE...   run SQL scripts (UTF-8) against DB
#   scripts/firebird.sh create ROOT PORT PASSWORD DB FILE... a new WIN1250 database filled by the scripts
#   scripts/firebird.sh copy FROM TO               a copy of the database FROM as the server's own file
# The server listens on 127.0.0.1:PORT only, keeps its own security database in ROOT and runs
# as the user firebird.
set -euo pipefail
FB_LIB=/usr/lib/x86_64-linux-gnu/firebird/3.0

setup_root() {
  local root=$1 port=$2 password=$3
  [ -f "$root/.ready" ] && return 0
  mkdir -p "$root/intl" "$root/data" "$root/lock"
  for f in "$FB_LIB"/*; do
    case "$(basename "$f")" in
      firebird.conf|intl|databases.conf) ;;
      *) ln -sfn "$f" "$root/$(basename "$f")" ;;
    esac
  done
  # Linked, the charset library does not find its configuration and WIN1250 is "not defined".
  cp "$FB_LIB/intl/libfbintl.so" "$root/intl/"
  cp -L "$FB_LIB/intl/fbintl.conf" "$root/intl/"
  : > "$root/databases.conf"
  cp /var/lib/firebird/3.0/system/security3.fdb "$root/security3.fdb"
  # User management works on the configured security database: the configuration must name the
  # copy before the password is set, or the system's own database would be changed.
  write_conf "$root" "$port"
  printf "ALTER USER SYSDBA PASSWORD '%s';\n" "$password" > "$root/setpw.sql"
  FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" isql-fb -q -user SYSDBA -i "$root/setpw.sql" "$root/security3.fdb" >/dev/null
  rm -f "$root/setpw.sql"
  chown -R firebird:firebird "$root"
  chmod 770 "$root/data"
  touch "$root/.ready"
}

write_conf() {
  local root=$1 port=$2
  cat > "$root/firebird.conf" <<CONF
RemoteServicePort = $port
RemoteBindAddress = 127.0.0.1
SecurityDatabase = $root/security3.fdb
IpcName = FIREBIRD_$port
UdfAccess = None
CONF
}

start() {
  local root=$1 port=$2 password=$3
  setup_root "$root" "$port" "$password"
  write_conf "$root" "$port"
  if [ -f "$root/server.pid" ] && kill -0 "$(cat "$root/server.pid")" 2>/dev/null; then return 0; fi
  FIREBIRD="$root" FIREBIRD_LOCK="$root/lock" \
    setpriv --reuid=firebird --regid=firebird --init-groups /usr/sbin/firebird >"$root/server.log" 2>&1 &
  echo $! > "$root/server.pid"
  for _ in $(seq 1 100); do
    if (exec 3<>/dev/tcp/127.0.0.1/"$port") 2>/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "The Firebird server did not start; see $root/server.log" >&2
  return 1
}

# Whether the process still runs: one that has ended may wait a while for its parent (here the
# system's first process) to collect it, and kill -0 still finds it then.
running() {
  local stat
  stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  stat=${stat##*) }
  [ "${stat:0:1}" != Z ]
}

stop() {
  local root=$1
  [ -f "$root/server.pid" ] || return 0
  local pid
  pid=$(cat "$root/server.pid")
  if kill "$pid" 2>/dev/null; then
    for _ in $(seq 1 100); do running "$pid" || break; sleep 0.05; done
    kill -9 "$pid" 2>/dev/null || true
  fi
  rm -f "$root/server.pid"
}

run_isql() {
  local root=$1 port=$2 password=$3 db=$4
  shift 4
  local f
  for f in "$@"; do
    FIREBIRD="$root" isql-fb -q -b -ch UTF8 -user SYSDBA -password "$password" "localhost/$port:$db" -i "$f"
  done
}

# A fresh database (an old file of that name is removed first), filled by the SQL scripts. Several
# may be created at the same time.
create_db() {
  local root=$1 port=$2 password=$3 db=$4
  shift 4
  rm -f "$db"
  local script
  script="$(mktemp "$root/create.XXXXXX")"
  printf "CREATE DATABASE 'localhost/%s:%s' USER 'SYSDBA' PASSWORD '%s' DEFAULT CHARACTER SET WIN1250;\n" \
    "$port" "$db" "$password" > "$script"
  FIREBIRD="$root" isql-fb -q -b -i "$script" >/dev/null || { rm -f "$script"; return 1; }
  rm -f "$script"
  [ $# -eq 0 ] || run_isql "$root" "$port" "$password" "$db" "$@" >/dev/null
}

# A database is one file: while no one has it open, the server keeps nothing of it elsewhere, so a
# file copy is a whole database (a copy taken while it is open may be torn). The copy belongs to
# the server's user, as the databases it creates do.
copy_db() {
  local from=$1 to=$2
  install -m 660 -o firebird -g firebird "$from" "$to"
}

cmd=${1:-}
shift || true
case "$cmd" in
  start) start "$@" ;;
  stop) stop "$@" ;;
  isql) run_isql "$@" ;;
  create) create_db "$@" ;;
  copy) copy_db "$@" ;;
  *) echo "usage: $0 start|stop|isql|create|copy ... (see the head of this file)" >&2; exit 2 ;;
esac
