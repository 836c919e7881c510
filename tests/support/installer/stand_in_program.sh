#!/bin/sh
# Stands in for the program: tells the test that it was started, from where, and whether the
# process that installed it had already ended.
dir="$(cd "$(dirname "$0")/.." && pwd)"
gone=yes
[ -n "${ORLENTA_TEST_OLD_PID:-}" ] && kill -0 "$ORLENTA_TEST_OLD_PID" 2>/dev/null && gone=no
printf 'started %s old-process-gone=%s\n' "$dir" "$gone" > "$ORLENTA_TEST_STARTED_FILE.tmp"
mv "$ORLENTA_TEST_STARTED_FILE.tmp" "$ORLENTA_TEST_STARTED_FILE"
