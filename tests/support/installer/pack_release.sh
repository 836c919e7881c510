#!/bin/sh
# Packs the stand-in release VERSION in the build folder FOLDER as the real installer is packed
# (CMakeLists.txt beside this script), with the file PROGRAM as the program when one is given; the
# installer lands in FOLDER. Quiet unless it fails, and then what CMake and CPack said goes to
# standard error.
set -u
version="$1"
folder="$2"
program="${3:-}"
source="$(cd "$(dirname "$0")" && pwd)"
mkdir -p "$folder" || exit 1
log="$folder/pack.log"
if ! { cmake -S "$source" -B "$folder" -DRELEASE_VERSION="$version" ${program:+"-DSTAND_IN_PROGRAM=$program"} &&
       (cd "$folder" && cpack); } >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
