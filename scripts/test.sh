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

# The layer check reads only the sources: it runs while the databases are made.
layers_out="$(mktemp /tmp/orlenta-layers.XXXXXX)"
"$root/scripts/check_layers.sh" >"$layers_out" 2>&1 &
layers_pid=$!

# A private Firebird server on a free loopback port with the fixture databases, stopped at the end.
fbroot="$(mktemp -d /tmp/orlenta-fbtest.XXXXXX)"
fbpass="test-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
fbport=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
trap '"$root/scripts/firebird.sh" stop "$fbroot"; rm -rf "$fbroot" "$layers_out"' EXIT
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
if ! "$root/scripts/firebird.sh" start "$fbroot" "$fbport" "$fbpass"; then
  database="the private Firebird server did not start"
else
  database="$(make_databases)"
fi
export ORLENTA_TEST_FB_PORT="$fbport" ORLENTA_TEST_FB_PASSWORD="$fbpass" ORLENTA_TEST_FB_DATA="$fbroot/data"
export ORLENTA_TEST_FB_ROOT="$fbroot"

echo "== source lists and includes"
wait $layers_pid
layers_rc=$?
cat "$layers_out"
rm -f "$layers_out"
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
  modules=ok
  if [ ! -d "$root/tests/web/node_modules/playwright-core" ]; then
    (cd "$root/tests/web" && npm ci --no-audit --no-fund --silent >/dev/null 2>&1) || modules="npm ci failed in tests/web"
  fi

  # The page tests run side by side.
  echo "== page tests"
  if [ "$modules" != ok ]; then
    echo "$modules"
    group "page tests" 0 1 "not run: $modules"
  else
    started=$SECONDS
    web_out="$(cd "$root/tests" && timeout -k 30 1800 node --no-warnings --test --test-timeout=300000 --test-force-exit web/*.test.mjs 2>&1)"
    web_rc=$?
    echo "(the page tests took $((SECONDS - started)) s)"
    node_group "page tests" "$web_out" "$web_rc"
  fi

  # The end-to-end tests, which drive a real desktop, one at a time.
  echo "== end-to-end tests"
  # Each test's result shows as it ends, so a run cut short still tells how far it got; a test
  # that hangs fails at its limit instead of holding the rest.
  e2e_log="$(mktemp /tmp/orlenta-e2e.XXXXXX)"
  started=$SECONDS
  # A file whose tests have ended ends too, whatever a failed test left open (a helper process, a
  # socket, a timer); the whole group has a limit, as a hook has none of its own. Every test has a
  # limit of its own; a file's limit is above what its tests take together on a busy machine.
  (cd "$root/tests" && timeout -k 30 2700 node --experimental-websocket --no-warnings --test --test-concurrency=1 \
    --test-timeout=900000 --test-force-exit e2e/*.test.mjs 2>&1) | tee "$e2e_log" | grep --line-buffered -E "^(not )?ok "
  e2e_rc=${PIPESTATUS[0]}
  echo "(the end-to-end tests took $((SECONDS - started)) s)"
  node_group "end-to-end tests" "$(cat "$e2e_log")" "$e2e_rc" shown
  rm -f "$e2e_log"
fi

echo "== results"
printf '%s\n' "${results[@]}"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
