#!/usr/bin/env bash
# Runs every test: the layer check, the core tests (CTest), the page tests and the end-to-end
# tests of the real program. Every group runs whatever became of the groups before it, and each
# says its result on a line of its own; a failure's details follow its group. Prints one summary
# line and exits non-zero when anything failed.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORLENTA_BUILD_DIR:-$root/build}"
export ORLENTA_BUILD_DIR="$build"
passed=0
failed=0
results=()
times=()

# took NAME SECONDS: how long a part of the run took, for the table at the end.
took() {
  times+=("$(printf '%-34s %4d s' "$1" "$2")")
}

# group NAME PASSED FAILED [NOTE]: adds a group's counts and says its result.
group() {
  local line="$1: $2 passed, $3 failed${4:+ ($4)}"
  passed=$((passed + $2))
  failed=$((failed + $3))
  results+=("$line")
  echo "$line"
}

# node_group NAME OUTPUT RC [SHOWN]: the result of a run of Node's test runner; SHOWN when its
# lines were already shown as they came.
node_group() {
  local name="$1" out="$2" rc="$3" shown="${4:-}" p f
  [ -z "$shown" ] && echo "$out" | grep -E "^\s*(not ok|ok) |^# (pass|fail)" | grep -vE "^\s+ok " | head -60
  if [ "$rc" -ne 0 ]; then echo "$out" | grep -A12 "not ok" | head -80; fi
  p=$(echo "$out" | awk '/^# pass [0-9]+$/ { s += $3 } END { print s + 0 }')
  f=$(echo "$out" | awk '/^# fail [0-9]+$/ { s += $3 } END { print s + 0 }')
  if [ "$rc" -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "$out" | tail -20
    group "$name" "$p" 1 "the run failed, exit status $rc"
  else
    group "$name" "$p" "$f"
  fi
}

# What the groups that run in the background leave for the end: their output, exit status and the
# time they ended.
work="$(mktemp -d /tmp/orlenta-test.XXXXXX)"

# The layer check reads only the sources: it runs while the databases are made.
layers_started=$(date +%s)
{ "$root/scripts/check_layers.sh"; rc=$?; date +%s >"$work/layers.ended"; exit $rc; } >"$work/layers.out" 2>&1 &
layers_pid=$!

# A private Firebird server on a free loopback port with the fixture databases, stopped at the end.
fbroot="$(mktemp -d /tmp/orlenta-fbtest.XXXXXX)"
fbpass="test-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
fbport=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
trap '"$root/scripts/firebird.sh" stop "$fbroot"; rm -rf "$fbroot" "$work"' EXIT
fixture="$root/tests/support/fixture"
fixture_sql=("$fixture/schema.sql" "$fixture/data.sql" $(ls "$fixture"/data_*.sql 2>/dev/null | sort))
# make_databases: the fixture is built once; the databases that start from it are file copies of
# it, taken before anyone opens it. fixture-pristine.fdb is never opened: tests copy it for a
# database of their own. The small databases are built meanwhile. The build folder keeps the last
# fixture built, named by the hash of what went into it (the scripts, the way they are run, the
# server): a run with the same copies it instead. Says on standard output what failed, nothing
# when all went well; the tools' own words go to standard error.
make_databases() {
  local fb="$root/scripts/firebird.sh" partial_pid empty_pid key kept
  "$fb" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/partial.fdb" "$fixture/partial.sql" >&2 &
  partial_pid=$!
  "$fb" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/empty.fdb" >&2 &
  empty_pid=$!
  key=$( { isql-fb -z </dev/null 2>&1 | head -1; cat "$fb" "${fixture_sql[@]}"; } | sha256sum | cut -c1-16)
  kept="$build/test-fixture/fixture-$key.fdb"
  if [ -f "$kept" ]; then
    "$fb" copy "$kept" "$fbroot/data/fixture.fdb" >&2 || { wait; echo "the kept fixture database could not be copied"; return; }
  else
    "$fb" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/fixture.fdb" "${fixture_sql[@]}" >&2 ||
      { wait; echo "the fixture database could not be created"; return; }
    rm -rf "$build/test-fixture" && mkdir -p "$build/test-fixture" &&
      cp "$fbroot/data/fixture.fdb" "$kept.tmp" && mv "$kept.tmp" "$kept"
  fi
  if ! "$fb" copy "$fbroot/data/fixture.fdb" "$fbroot/data/fixture-pristine.fdb" >&2 ||
     ! "$fb" copy "$fbroot/data/fixture.fdb" "$fbroot/data/broken.fdb" >&2 ||
     ! "$fb" isql "$fbroot" "$fbport" "$fbpass" "$fbroot/data/broken.fdb" "$fixture/broken.sql" >/dev/null; then
    wait
    echo "the broken database could not be made"
    return
  fi
  wait $partial_pid && wait $empty_pid || echo "the partial or empty database could not be created"
}
database=""
started=$SECONDS
if ! "$root/scripts/firebird.sh" start "$fbroot" "$fbport" "$fbpass"; then
  database="the private Firebird server did not start"
else
  database="$(make_databases)"
fi
export ORLENTA_TEST_FB_PORT="$fbport" ORLENTA_TEST_FB_PASSWORD="$fbpass" ORLENTA_TEST_FB_DATA="$fbroot/data"
export ORLENTA_TEST_FB_ROOT="$fbroot"
took "database server and databases" $((SECONDS - started))

# The page and end-to-end tests start now and run beside the core tests. The end-to-end tests spend
# their time waiting for the real program (its job loop, its reports' retries, its starts), not
# working; their files run side by side, at most as many at once as there are cores, each file's
# tests one after another. Each end-to-end test's result shows as it ends, so a run cut short still
# tells how far it got; a test that hangs fails at its limit instead of holding the rest. Each
# group leaves in $work its output, its exit status and when it ended.
run_e2e() {
  local file name left rc=0 deadline=$(($(date +%s) + 2700))
  mkdir -p "$work/e2e"
  for file in "$root"/tests/e2e/*.test.mjs; do
    name="${file##*/}"
    while [ "$(jobs -rp | wc -l)" -ge "$(nproc)" ]; do wait -n; done
    left=$((deadline - $(date +%s)))
    [ "$left" -gt 0 ] || left=1
    # A file ends once its tests have ended, whatever a failed test left open (a helper process, a
    # socket, a timer); the group has a limit, which its files share, as a hook has none of its
    # own. Every test has a limit of its own; a file's limit is above what its tests take together
    # on a busy machine.
    (
      cd "$root/tests" || exit
      timeout -k 30 "$left" node --experimental-websocket --no-warnings --test --test-concurrency=1 \
        --test-timeout=900000 --test-force-exit "e2e/$name" 2>&1 |
        tee "$work/e2e/$name.log" | grep --line-buffered -E "^(not )?ok " | sed -u "s|^|e2e/$name: |"
      echo "${PIPESTATUS[0]}" >"$work/e2e/$name.rc"
    ) &
  done
  wait
  cat "$work"/e2e/*.log >"$work/e2e.out"
  for file in "$work"/e2e/*.rc; do
    [ "$(cat "$file")" = 0 ] || rc=$(cat "$file")
  done
  echo "$rc" >"$work/e2e.rc"
  date +%s >"$work/e2e.ended"
}
# The page tests' files run side by side.
run_web() {
  if [ ! -d "$root/tests/web/node_modules/playwright-core" ] &&
     ! (cd "$root/tests/web" && npm ci --no-audit --no-fund --silent >/dev/null 2>&1); then
    echo "npm ci failed in tests/web" >"$work/web.unready"
  else
    (cd "$root/tests" && timeout -k 30 1800 node --no-warnings --test --test-timeout=300000 --test-force-exit web/*.test.mjs) \
      >"$work/web.out" 2>&1
    echo $? >"$work/web.rc"
  fi
  date +%s >"$work/web.ended"
}
# wait_group NAME PID KEY STARTED: waits for the group that runs in the background as PID and
# leaves $work/KEY.ended, and says how long it took since STARTED.
wait_group() {
  wait "$2"
  echo "(the $1 took $(($(cat "$work/$3.ended") - $4)) s)"
  took "$1 (beside the core tests)" $(($(cat "$work/$3.ended") - $4))
}
if [ "${ORLENTA_SKIP_E2E:-0}" != 1 ]; then
  echo "== end-to-end tests, beside the groups below: each test's result as it ends"
  side_started=$(date +%s)
  run_e2e &
  e2e_pid=$!
  run_web &
  web_pid=$!
fi

echo "== source lists and includes"
wait $layers_pid
layers_rc=$?
cat "$work/layers.out"
took "layer check (beside the databases)" $(($(cat "$work/layers.ended") - layers_started))
if [ $layers_rc -eq 0 ]; then
  echo "every source listed, no include climbs out"
  group "layer check" 1 0
else
  group "layer check" 0 1
fi

# ORLENTA_TEST_FILTER limits the core tests to those whose names match it (ctest -R);
# ORLENTA_SKIP_E2E=1 leaves out the page and end-to-end tests.
echo "== core tests"
if [ -n "$database" ]; then
  echo "Not run: $database"
  group "core tests" 0 1 "not run: $database"
else
  # Many cases spend their time waiting for the database server, a socket or a child process:
  # twice as many at once as there are cores keeps the cores busy.
  started=$SECONDS
  ctest_out="$(cd "$build" && ctest --output-on-failure -j "$((2 * $(nproc)))" ${ORLENTA_TEST_FILTER:+-R "$ORLENTA_TEST_FILTER"} 2>&1)"
  ctest_rc=$?
  echo "$ctest_out" | grep -E "tests passed|tests failed" | tail -1
  echo "(the core tests took $((SECONDS - started)) s)"
  took "core tests" $((SECONDS - started))
  if [ $ctest_rc -ne 0 ]; then
    # The failing run's own output: each failed test's status line and what it printed, up to the
    # next test's line. Then the same tests once more, which tells a failure that comes only under
    # load from one that always comes.
    echo "$ctest_out" | awk '
      /^ *[0-9]+\/[0-9]+ Test +#/ { shown = ($0 ~ /\*\*\*|Not Run/); n = 0 }
      /tests passed|tests failed/ { shown = 0 }
      shown && n++ < 200' | head -600
    echo "-- the failed core tests, run again one at a time:"
    (cd "$build" && ctest --rerun-failed 2>&1 | grep -E "^ *[0-9]+/[0-9]+ Test|tests passed|tests failed")
  fi
  p=0
  f=0
  if [[ "$ctest_out" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
    f=${BASH_REMATCH[1]}
    p=$((BASH_REMATCH[2] - f))
  fi
  if [ $ctest_rc -ne 0 ] && [ "$f" -eq 0 ]; then
    echo "$ctest_out" | tail -20
    group "core tests" "$p" 1 "ctest failed, exit status $ctest_rc"
  else
    group "core tests" "$p" "$f"
  fi
fi

if [ "${ORLENTA_SKIP_E2E:-0}" != 1 ]; then
  echo "== page tests"
  wait_group "page tests" "$web_pid" web "$side_started"
  if [ -f "$work/web.unready" ]; then
    cat "$work/web.unready"
    group "page tests" 0 1 "not run: $(cat "$work/web.unready")"
  else
    node_group "page tests" "$(cat "$work/web.out")" "$(cat "$work/web.rc")"
  fi

  echo "== end-to-end tests"
  wait_group "end-to-end tests" "$e2e_pid" e2e "$side_started"
  node_group "end-to-end tests" "$(cat "$work/e2e.out")" "$(cat "$work/e2e.rc")" shown
fi

echo "== results"
printf '%s\n' "${results[@]}"
echo "== time"
printf '%s\n' "${times[@]}"
took "in all" "$SECONDS"
echo "${times[-1]}"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
