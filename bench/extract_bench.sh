#!/usr/bin/env bash
# Export benchmark, run by hand: bench/extract_bench.sh [N]  (default N=100000)
# Fills two clinic databases, with N/10 and N customers, animals, price items and treatments
# (three items each) and three times as many visits, on a private Firebird server, then for
# each size runs the fetch-only floor and the export of the core entities and of treatments
# (each in its own process, so peak memory is its own) and prints the figures. Needs root (the server runs as the user firebird).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORLENTA_BUILD_DIR:-$root/build}"
n=${1:-100000}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target extract_bench -j "$(nproc)" >/dev/null
work="$(mktemp -d /tmp/orlenta-bench.XXXXXX)"
chmod 755 "$work"  # the server runs as firebird and must reach its folder
port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
trap '"$root/scripts/firebird.sh" stop "$work/fb"; rm -rf "$work"' EXIT
"$root/scripts/firebird.sh" start "$work/fb" "$port" bench
for size in $((n / 10)) "$n"; do
  sed "s/@N@/$size/g" "$root/bench/generate.sql.in" > "$work/gen-$size.sql"
  db="$work/fb/data/bench-$size.fdb"
  start=$(date +%s)
  "$root/scripts/firebird.sh" create "$work/fb" "$port" bench "$db" "$root/tests/support/fixture/schema.sql" "$work/gen-$size.sql"
  echo "size $size: database filled in $(( $(date +%s) - start )) s"
  for what in core treatments; do
    floor=$("$build/extract_bench" fetch "$what" "$port" bench "$db" "$work/out-$size")
    export=$("$build/extract_bench" export "$what" "$port" bench "$db" "$work/out-$size")
    echo "  $floor"
    echo "  $export"
    fs=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$floor")
    es=$(sed -n 's/.*seconds=\([0-9.]*\).*/\1/p' <<<"$export")
    echo "  $what: export / floor = $(awk "BEGIN { printf \"%.2f\", $es / $fs }")"
  done
done
