#!/bin/sh
# Stands in for mv on the PATH of an installer run: at the move that ORLENTA_TEST_STOP_AT names it
# sends ORLENTA_TEST_STOP_WITH to the installer (the process that runs the file
# ORLENTA_TEST_INSTALLER) and to the subshells between it and this mv, so that none of them goes
# on, and the move is not made. The moves: "aside", the installed copy into the work folder; "in",
# the new copy into place; "entry", the new menu entry onto its name.
case "${ORLENTA_TEST_STOP_AT:-}:$2:$3" in
  aside:*/old | in:*/tree:* | entry:-T:*/.orlenta-integrator.desktop.new.*)
    pids=""
    p=$PPID
    while [ "$p" -gt 1 ] && tr '\0' '\n' <"/proc/$p/cmdline" | grep -qxF "$ORLENTA_TEST_INSTALLER"; do
      pids="$pids $p"
      p=$(cut -d ' ' -f 4 "/proc/$p/stat")
    done
    kill -s "$ORLENTA_TEST_STOP_WITH" $pids
    exit 1 ;;
esac
exec /usr/bin/mv "$@"
