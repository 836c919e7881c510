#!/usr/bin/env bash
# Runs every test: the core tests (CTest) and the end-to-end tests of the real program.
# Prints one summary line and exits non-zero when anything failed.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${ORLENTA_BUILD_DIR:-$root/build}"
export ORLENTA_BUILD_DIR="$build"
passed=0
failed=0

echo "== source lists and includes"
if "$root/scripts/check_layers.sh"; then
  echo "every source listed, no include climbs out"
  passed=$((passed + 1))
else
  failed=$((failed + 1))
fi

# A private Firebird server on a free loopback port with the fixture databases, stopped at the end.
fbroot="$(mktemp -d /tmp/orlenta-fbtest.XXXXXX)"
fbpass="test-$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
fbport=$(node -e "const s=require('net').createServer().listen(0,'127.0.0.1',()=>{console.log(s.address().port);s.close()})")
trap '"$root/scripts/firebird.sh" stop "$fbroot"; rm -rf "$fbroot"' EXIT
"$root/scripts/firebird.sh" start "$fbroot" "$fbport" "$fbpass" || exit 1
fixture="$root/tests/support/fixture"
# The fixture is built once; the databases that start from it are file copies of it, taken before
# anyone opens it. fixture-pristine.fdb is never opened: tests copy it for a database of their own.
# The small databases are built meanwhile.
"$root/scripts/firebird.sh" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/partial.fdb" "$fixture/partial.sql" &
partial_pid=$!
"$root/scripts/firebird.sh" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/empty.fdb" &
empty_pid=$!
# The build folder keeps the last fixture built, named by the hash of what went into it (the
# scripts, the way they are run, the server): a run with the same copies it instead.
fixture_sql=("$fixture/schema.sql" "$fixture/data.sql" $(ls "$fixture"/data_*.sql 2>/dev/null | sort))
fixture_key=$( { isql-fb -z </dev/null 2>&1 | head -1; cat "$root/scripts/firebird.sh" "${fixture_sql[@]}"; } | sha256sum | cut -c1-16)
fixture_kept="$build/test-fixture/fixture-$fixture_key.fdb"
if [ -f "$fixture_kept" ]; then
  "$root/scripts/firebird.sh" copy "$fixture_kept" "$fbroot/data/fixture.fdb" || exit 1
else
  "$root/scripts/firebird.sh" create "$fbroot" "$fbport" "$fbpass" "$fbroot/data/fixture.fdb" "${fixture_sql[@]}" ||
    { echo "The fixture database could not be created"; exit 1; }
  rm -rf "$build/test-fixture" && mkdir -p "$build/test-fixture" &&
    cp "$fbroot/data/fixture.fdb" "$fixture_kept.tmp" && mv "$fixture_kept.tmp" "$fixture_kept"
fi
"$root/scripts/firebird.sh" copy "$fbroot/data/fixture.fdb" "$fbroot/data/fixture-pristine.fdb" || exit 1
"$root/scripts/firebird.sh" copy "$fbroot/data/fixture.fdb" "$fbroot/data/broken.fdb" || exit 1
"$root/scripts/firebird.sh" isql "$fbroot" "$fbport" "$fbpass" "$fbroot/data/broken.fdb" "$fixture/broken.sql" >/dev/null || exit 1
wait $partial_pid || exit 1
wait $empty_pid || exit 1
export ORLENTA_TEST_FB_PORT="$fbport" ORLENTA_TEST_FB_PASSWORD="$fbpass" ORLENTA_TEST_FB_DATA="$fbroot/data"
export ORLENTA_TEST_FB_ROOT="$fbroot"

# ORLENTA_TEST_FILTER limits the core tests to those whose names match it (ctest -R);
# ORLENTA_SKIP_E2E=1 leaves out the end-to-end tests.
echo "== core tests"
ctest_out="$(cd "$build" && ctest --output-on-failure -j "$(nproc)" ${ORLENTA_TEST_FILTER:+-R "$ORLENTA_TEST_FILTER"} 2>&1)"
ctest_rc=$?
echo "$ctest_out" | grep -E "tests passed|tests failed" | tail -1
if [ $ctest_rc -ne 0 ]; then
  (cd "$build" && ctest --rerun-failed --output-on-failure 2>&1 | grep -vE "^\s*(Start|[0-9]+/[0-9]+ Test)" | head -150)
fi
if [[ "$ctest_out" =~ ([0-9]+)\ tests\ failed\ out\ of\ ([0-9]+) ]]; then
  failed=$((failed + BASH_REMATCH[1]))
  passed=$((passed + BASH_REMATCH[2] - BASH_REMATCH[1]))
elif [ $ctest_rc -ne 0 ]; then
  echo "$ctest_out" | tail -20
  failed=$((failed + 1))
fi

e2e_rc=0
if [ "${ORLENTA_SKIP_E2E:-0}" != 1 ]; then
echo "== page and end-to-end tests"
if [ ! -d "$root/tests/web/node_modules/playwright-core" ]; then
  (cd "$root/tests/web" && npm ci --no-audit --no-fund --silent >/dev/null 2>&1) || { echo "npm ci failed in tests/web"; exit 1; }
fi
# The page tests run side by side; the end-to-end tests, which drive a real desktop, one at a time.
e2e_out="$(cd "$root/tests" && node --no-warnings --test web/*.test.mjs 2>&1 &&
  node --experimental-websocket --no-warnings --test --test-concurrency=1 e2e/*.test.mjs 2>&1)"
e2e_rc=$?
echo "$e2e_out" | grep -E "^\s*(not ok|ok) |^# (pass|fail)" | grep -vE "^\s+ok " | head -60
if [ $e2e_rc -ne 0 ]; then echo "$e2e_out" | grep -A12 "not ok" | head -80; fi
p=$(echo "$e2e_out" | awk '/^# pass [0-9]+$/ { s += $3 } END { print s + 0 }')
f=$(echo "$e2e_out" | awk '/^# fail [0-9]+$/ { s += $3 } END { print s + 0 }')
passed=$((passed + ${p:-0}))
failed=$((failed + ${f:-0}))
if [ $e2e_rc -ne 0 ] && [ "${f:-0}" -eq 0 ]; then failed=$((failed + 1)); fi
fi

echo "$passed passed, $failed failed"
[ $failed -eq 0 ] && [ $ctest_rc -eq 0 ] && [ $e2e_rc -eq 0 ]
