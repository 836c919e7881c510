#!/bin/sh
# Stands in for mv, rm, rmdir, find and mkdir on the PATH of an installer or uninstall run, to stop
# the run before one of its changes as a kill or a power cut would: it sends ORLENTA_TEST_STOP_WITH
# to every process between the test (ORLENTA_TEST_RUNNER) and itself, and makes no change. Which
# change ORLENTA_TEST_STOP_AT says: a number N, the Nth rename, removal or folder made by the run
# (an mv, rm, rmdir, find -delete or mkdir, counted in the file ORLENTA_TEST_STOP_COUNT); or a move
# by its name: "aside", the installed copy into the work folder; "in", the link to the new copy
# onto the program folder; "entry", the new menu entry onto its name.
tool="${0##*/}"
stop=0
case "${ORLENTA_TEST_STOP_AT:-}" in
  [0-9]*)
    change=1
    [ "$tool" != find ] || case " $* " in *" -delete "*) ;; *) change=0 ;; esac
    if [ "$change" = 1 ]; then
      n=$(($(cat "$ORLENTA_TEST_STOP_COUNT" 2>/dev/null || echo 0) + 1))
      echo "$n" >"$ORLENTA_TEST_STOP_COUNT"
      [ "$n" != "$ORLENTA_TEST_STOP_AT" ] || stop=1
    fi ;;
  *)
    if [ "$tool" = mv ]; then
      case "${ORLENTA_TEST_STOP_AT:-}:$2:$3" in
        aside:*/old | in:*/link:* | entry:-T:*/.orlenta-integrator.desktop.new.*) stop=1 ;;
      esac
    fi ;;
esac
if [ "$stop" = 1 ]; then
  # The outermost first: each of them waits for the one below it, and one whose child ended
  # before the signal reached it would go on for a step (an install would undo its last move).
  pids=""
  p=$PPID
  while [ "$p" -gt 1 ] && [ "$p" != "$ORLENTA_TEST_RUNNER" ]; do
    pids="$p $pids"
    p=$(cut -d ' ' -f 4 "/proc/$p/stat")
  done
  kill -s "$ORLENTA_TEST_STOP_WITH" $pids
  exit 1
fi
exec "/usr/bin/$tool" "$@"
