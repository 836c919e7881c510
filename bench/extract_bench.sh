#!/usr/bin/env bash
# Export benchmark, run by hand: bench/extract_bench.sh [N] [ROUNDS]  (defaults 100000 and 3)
# Fills two clinic databases, with N/10 and N customers, animals, price items and treatments
# (three items each) and three times as many visits, on a private Firebird server. Then, for
# each size and for the core entities and treatments (a master/detail entity), it runs the
# fetch-only floor and the export in alternating rounds, each in its own process (so peak memory
# is its own), and prints every round, the median ratio export / floor per size and the ratio of
# the export's peak memory at the larger size to that at the smaller.
# Needs root (the server runs as the user firebird).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORLENTA_BUILD_DIR:-$root/build}"
n=${1:-100000}
rounds=${2:-3}
[ -f "$build/CMakeCache.txt" ] || cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" --target extract_bench -j "$(nproc)" >/dev/null
work="$(mktemp -d /tmp/orlenta-bench.XXXXXX)"
chmod 755 "$work"  # the server runs as firebird and must reach its folder
port=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
trap '"$root/scripts/firebird.sh" stop "$work/fb"; rm -rf "$work"' EXIT
"$root/scripts/firebird.sh" start "$work/fb" "$port" bench
field() { sed -n "s/.* $1=\([0-9.]*\).*/\1/p" <<<"$2"; }
median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
declare -A peak
summary=()
for size in $((n / 10)) "$n"; do
  sed "s/@N@/$size/g" "$root/bench/generate.sql.in" > "$work/gen-$size.sql"
  db="$work/fb/data/bench-$size.fdb"
  start=$(date +%s)
  "$root/scripts/firebird.sh" create "$work/fb" "$port" bench "$db" "$root/tests/support/fixture/schema.sql" "$work/gen-$size.sql"
  echo "size $size: database filled in $(( $(date +%s) - start )) s"
  for what in core treatments; do
    ratios=() floors=() exports=() top=0
    for round in $(seq 1 "$rounds"); do
      floor=$("$build/extract_bench" fetch "$what" "$port" bench "$db" "$work/out-$size")
      export=$("$build/extract_bench" export "$what" "$port" bench "$db" "$work/out-$size")
      fs=$(field seconds "$floor")
      es=$(field seconds "$export")
      pk=$(field peak_rss_mib "$export")
      ratio=$(awk "BEGIN { printf \"%.3f\", $es / $fs }")
      echo "  round $round: $floor"
      echo "  round $round: $export  export / floor = $ratio"
      ratios+=("$ratio") floors+=("$fs") exports+=("$es")
      top=$(awk "BEGIN { print ($pk > $top) ? $pk : $top }")
    done
    peak[$what-$size]=$top
    summary+=("$(printf '%-10s %8s  floor %7.2f s  export %7.2f s  export / floor %.3f (median of %s)  peak %.1f MiB' \
      "$what" "$size" "$(printf '%s\n' "${floors[@]}" | median)" "$(printf '%s\n' "${exports[@]}" | median)" \
      "$(printf '%s\n' "${ratios[@]}" | median)" "$rounds" "$top")")
  done
done
echo
printf '%s\n' "${summary[@]}"
for what in core treatments; do
  echo "$what: peak memory at $n / at $((n / 10)) = $(awk "BEGIN { printf \"%.2f\", ${peak[$what-$n]} / ${peak[$what-$((n / 10))]} }")"
done
