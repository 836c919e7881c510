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

# node_group NAME OUTPUT RC: the result of a run of Node's test runner.
node_group() {
  local name="$1" out="$2" rc="$3" p f
  echo "$out" | grep -E "^\s*(not ok|ok) |^# (pass|fail)" | grep -vE "^\s+ok " | head -60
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

echo "== source lists and includes"
if "$root/scripts/check_layers.sh"; then
  echo "every source listed, no include climbs out"
  group "layer check" 1 0
else
  group "layer check" 0 1
fi

# A private Firebird server on a free loopback port with the fixture databases, stopped at the end.
fbroot="$(mktemp -d /tmp/orlenta-fbtest.XXXXXX)"
fbpass="test-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
fbport=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
trap '"$root/scripts/firebird.sh" stop "$fbroot"; rm -rf "$fbroot"' EXIT
fixture="$root/tests/support/fixture"
fixture_data=("$fixture/schema.sql" "$fixture/data.sql" $(ls "$fixture"/data_*.sql 2>/dev/null | sort))
database=""
if ! "$root/scripts/firebird.sh" start "$fbroot" "$fbport" "$fbpass"; then
  database="the private Firebird server did not start"
elif ! "$root/scripts/firebird.sh" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/fixture.fdb" "${fixture_data[@]}"; then
  database="the fixture database could not be created"
elif ! "$root/scripts/firebird.sh" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/partial.fdb" "$fixture/partial.sql" ||
     ! "$root/scripts/firebird.sh" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/broken.fdb" \
         "${fixture_data[@]}" "$fixture/broken.sql" ||
     ! "$root/scripts/firebird.sh" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/empty.fdb"; then
  database="the partial, broken or empty database could not be created"
fi
export ORLENTA_TEST_FB_PORT="$fbport" ORLENTA_TEST_FB_PASSWORD="$fbpass" ORLENTA_TEST_FB_DATA="$fbroot/data"
export ORLENTA_TEST_FB_ROOT="$fbroot"

# ORLENTA_TEST_FILTER limits the core tests to those whose names match it (ctest -R);
# ORLENTA_SKIP_E2E=1 leaves out the page and end-to-end tests.
echo "== core tests"
if [ -n "$database" ]; then
  echo "Not run: $database"
  group "core tests" 0 1 "not run: $database"
else
  ctest_out="$(cd "$build" && ctest --output-on-failure -j "$(nproc)" ${ORLENTA_TEST_FILTER:+-R "$ORLENTA_TEST_FILTER"} 2>&1)"
  ctest_rc=$?
  echo "$ctest_out" | grep -E "tests passed|tests failed" | tail -1
  if [ $ctest_rc -ne 0 ]; then
    (cd "$build" && ctest --rerun-failed --output-on-failure 2>&1 | grep -vE "^\s*(Start|[0-9]+/[0-9]+ Test)" | head -150)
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
    web_out="$(cd "$root/tests" && node --no-warnings --test web/*.test.mjs 2>&1)"
    node_group "page tests" "$web_out" $?
  fi

  # The end-to-end tests, which drive a real desktop, one at a time.
  echo "== end-to-end tests"
  e2e_out="$(cd "$root/tests" && node --experimental-websocket --no-warnings --test --test-concurrency=1 e2e/*.test.mjs 2>&1)"
  node_group "end-to-end tests" "$e2e_out" $?
fi

echo "== results"
printf '%s\n' "${results[@]}"
echo "$passed passed, $failed failed"
[ $failed -eq 0 ]
