#!/usr/bin/env bash
# Fails when an include under src/ runs up the layers: a folder may include its own headers and
# those of lower layers; of the folders on its own layer, only those it is said to know.
set -uo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="${1:-$root/src}"

# Bottom to top.
layers=(
  "util"
  "host http"
  "extract extract_clinical extract_finance extract_pricing cloud fiscal update"
  "commands"
  "lib"
  "shell app"
)
declare -A knows=(
  [extract_clinical]="extract"
  [extract_finance]="extract extract_clinical"
  [extract_pricing]="extract"
  [fiscal]="cloud"
  [update]="cloud fiscal"
  [app]="shell"
)

declare -A level
for i in "${!layers[@]}"; do
  for f in ${layers[$i]}; do level[$f]=$i; done
done

bad=0
for dir in "$src"/*/; do
  folder="$(basename "$dir")"
  if [ -z "${level[$folder]+x}" ]; then
    echo "src/$folder is on no layer: add it to scripts/check_layers.sh"
    bad=1
  fi
done

# Every quoted include, as "file:line:target".
while IFS= read -r hit; do
  file="${hit%%:*}"
  rest="${hit#*:}"
  line="${rest%%:*}"
  target="$(sed -E 's/^[[:space:]]*#[[:space:]]*include[[:space:]]*"([^"]*)".*/\1/' <<<"${rest#*:}")"
  rel="${file#"$src"/}"
  from="${rel%%/*}"
  # A path that climbs out of the including folder names the folder it climbs into.
  case "$target" in
    ../*) target="${target#../}"; to="${target%%/*}" ;;
    */*) to="${target%%/*}" ;;
    *) continue ;;
  esac
  [ -n "${level[$to]+x}" ] || continue
  [ -n "${level[$from]+x}" ] || continue
  [ "$to" = "$from" ] && continue
  if [ "${level[$to]}" -lt "${level[$from]}" ]; then continue; fi
  if [ "${level[$to]}" -eq "${level[$from]}" ] && [[ " ${knows[$from]:-} " == *" $to "* ]]; then continue; fi
  if [ "${level[$to]}" -gt "${level[$from]}" ]; then
    echo "src/$rel:$line: includes $target, but $to is above $from"
  else
    echo "src/$rel:$line: includes $target, but $from may not know $to beside it"
  fi
  bad=1
done < <(grep -rnE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*"' "$src")

if [ $bad -ne 0 ]; then
  order="$(printf ' < %s' "${layers[@]}")"
  echo "Includes must point down the layers, bottom to top: ${order:3}"
  exit 1
fi
