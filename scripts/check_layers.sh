#!/usr/bin/env bash
# What the layer targets of src/ cannot see for themselves (cmake/layers.cmake makes an include
# that runs up fail to compile): an include that climbs out of its folder with "../", which the
# compiler resolves beside the including file whatever the include path says, and a source file
# that no folder's source list names, which nothing would build.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="${1:-$root/src}"
bad=0

while IFS= read -r hit; do
  rel="${hit#"$src"/}"
  rest="${rel#*:}"
  echo "src/${rel%%:*}:${rest%%:*}: climbs out of its folder; include the header by its folder under src/"
  bad=1
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<][^">]*\.\./' "$src")

layers="$(sed -n '/^orlenta_layers(/,/)/p' "$src/CMakeLists.txt")"
while IFS= read -r file; do
  dir="$(dirname "$file")"
  folder="${dir#"$src"/}"
  list="$dir/CMakeLists.txt"
  if ! grep -qE "(^|[[:space:]])$folder([[:space:]]|\)|$)" <<<"$layers"; then
    echo "src/$folder is on no layer: add it to orlenta_layers in src/CMakeLists.txt"
    bad=1
  elif [ ! -f "$list" ] || ! grep -qE "(^|[[:space:](])$(basename "$file")([[:space:])]|$)" "$list"; then
    echo "src/$folder/$(basename "$file") is in no source list: name it in src/$folder/CMakeLists.txt"
    bad=1
  fi
done < <(find "$src" -mindepth 2 -type f \( -name '*.cpp' -o -name '*.c' \) | sort)

exit $bad
