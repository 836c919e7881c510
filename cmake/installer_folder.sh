# The rules that the installer (installer_header.sh.in) and the uninstall script (uninstall.sh.in)
# share: which program folder they may replace or remove, and whether a copy of the program runs.
# installer.cmake puts this text into both where they say so; the names in @…@ are filled in
# there. Each script defines die (the message, then its own way out) before it calls these.

# The settings and data folders of the user, as the program finds them (a relative
# XDG_DATA_HOME or XDG_CONFIG_HOME does not count), and the program's lock in the settings.
find_places() {
  data_home="${XDG_DATA_HOME:-}"
  config_home="${XDG_CONFIG_HOME:-}"
  case "$data_home" in /*) ;; *) [ -n "${HOME:-}" ] || die "Zmienna HOME nie jest ustawiona: nie wiem, gdzie jest folder domowy."; data_home="$HOME/.local/share" ;; esac
  case "$config_home" in /*) ;; *) [ -n "${HOME:-}" ] || die "Zmienna HOME nie jest ustawiona: nie wiem, gdzie jest folder domowy."; config_home="$HOME/.config" ;; esac
  settings="$config_home/@CPACK_ORLENTA_IDENTIFIER@"
  lock_file="$settings/integrator.lock"
}

# The path with its links, "." and ".." and repeated slashes resolved (folders that do not exist
# yet included), in $resolved. The "x" keeps a path that ends in a line feed whole.
resolve() {
  resolved="$(realpath -m -- "$1" && echo x)" || return 1
  resolved="${resolved%??}"
}

# Refuses, whatever it holds, a program folder that is no place for one: an empty value, a link,
# /, the home folder, or a folder that holds the settings or the data folder. Afterwards $prefix
# is the folder's path resolved, which is what the caller acts on.
check_prefix_place() {
  case "$prefix" in
    *[![:space:]]*) ;;
    *) die "Nie podano folderu programu (puste --prefix): niczego nie zmieniam." ;;
  esac
  case "$prefix" in /*) ;; *) prefix="$(pwd)/$prefix" ;; esac
  given="$prefix"
  while :; do
    case "$given" in */) given="${given%/}" ;; *) break ;; esac
  done
  [ -n "$given" ] || die "Folder / nie moze byc folderem programu: niczego nie zmieniam."
  [ ! -L "$given" ] || die "$given jest dowiazaniem, nie folderem programu: niczego nie zmieniam. Podaj folder, na ktory wskazuje."
  resolve "$given" || die "Nie moge ustalic, gdzie lezy folder $given: niczego nie zmieniam."
  prefix="$resolved"
  [ "$prefix" != / ] || die "Folder / nie moze byc folderem programu: niczego nie zmieniam."
  refuse_above "${HOME:-}" "folder domowy"
  refuse_above "$data_home" "folder danych uzytkownika"
  refuse_above "$settings" "folder ustawien programu"
}
# Refuses $prefix when it is folder $1 (called $2) or a folder that holds it.
refuse_above() {
  [ -n "$1" ] && resolve "$1" || return 0
  [ "$resolved" != "$prefix" ] || die "Folder $given nie moze byc folderem programu: to $2. Niczego nie zmieniam."
  case "$resolved/" in
    "$prefix"/*) die "Folder $given nie moze byc folderem programu: jest w nim $2 ($1). Niczego nie zmieniam." ;;
  esac
}

# What the installer put into the program folder is listed in this file there, one "d PATH" (a
# folder) or "f PATH" (a file) a line under the first line $files_header.
files_list=".@CPACK_ORLENTA_PROGRAM@-files"
files_header="@CPACK_ORLENTA_PROGRAM@ files 1"

# The layout of the copies installed before the list existed, which they are recognised by.
legacy_layout() {
  printf '%s\n' "d bin" "f bin/@CPACK_ORLENTA_PROGRAM@" "f bin/@CPACK_ORLENTA_UNINSTALL@" "d share" \
    "d share/applications" "f share/applications/@CPACK_ORLENTA_DESKTOP_ENTRY@" "d share/icons" "d share/icons/hicolor"
  for size in 16 24 32 48 64 128 256; do
    printf '%s\n' "d share/icons/hicolor/${size}x$size" "d share/icons/hicolor/${size}x$size/apps" \
      "f share/icons/hicolor/${size}x$size/apps/@CPACK_ORLENTA_ICON@.png"
  done
}

# Whether folder $1 holds every entry of the list on standard input as a folder or a file of its
# own (never a link) and, besides them, exactly $2 entries. Only plain relative names are
# listed, each once.
holds_exactly() {
  count=0
  while IFS= read -r line; do
    name="${line#? }"
    case "$name" in
      "$line" | "" | /* | */ | *//* | . | ./* | */. | */./* | .. | ../* | */.. | */../*) return 1 ;;
      *[!A-Za-z0-9._+/-]*) return 1 ;;
    esac
    case "$line" in
      "d "*) [ -d "$1/$name" ] && [ ! -L "$1/$name" ] || return 1 ;;
      "f "*) [ -f "$1/$name" ] && [ ! -L "$1/$name" ] || return 1 ;;
      *) return 1 ;;
    esac
    count=$((count + 1))
  done
  # Counted by find, which never follows a link: names with any bytes count once each.
  [ "$(find "$1" -mindepth 1 -printf x 2>/dev/null | wc -c)" -eq $((count + $2)) ]
}

# Whether folder $1 is an installed copy and nothing else: it holds the list its installer left
# and exactly what that names, or, without a list, exactly the layout of the earlier copies.
is_installed_copy() {
  [ -d "$1" ] && [ ! -L "$1" ] || return 1
  list="$1/$files_list"
  if [ -L "$list" ] || [ -e "$list" ]; then
    [ -f "$list" ] && [ ! -L "$list" ] && [ -r "$list" ] || return 1
    [ "$(wc -c <"$list")" -le 65536 ] || return 1
    [ "$(head -n 1 "$list")" = "$files_header" ] || return 1
    [ -z "$(tail -n +2 "$list" | sort | uniq -d)" ] || return 1
    tail -n +2 "$list" | holds_exactly "$1" 1
  else
    legacy_layout | holds_exactly "$1" 0
  fi
}

# A work folder beside the program folder that an installer left when it was killed: its lock is
# free (a running installer holds it) and it holds nothing but the payload, the unpacked files
# and the installed copy moved aside.
is_leftover_work() {
  [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] && command -v flock >/dev/null 2>&1 || return 1
  (command exec 7<"$1" && flock -n 7) 2>/dev/null || return 1
  for entry in "$1"/* "$1"/.*; do
    [ -e "$entry" ] || [ -L "$entry" ] || continue
    case "${entry##*/}" in
      . | .. | payload.tgz | tree) ;;
      old) is_installed_copy "$entry" || return 1 ;;
      *) return 1 ;;
    esac
  done
}

# --- Whether a copy of the program runs -------------------------------------------------------
# A running copy holds flock on the lock file in the settings folder for its whole life, and
# tries again for a few seconds when it finds it taken: a script holds it while it changes the
# program's files, never while it waits for anything else. The file is only looked at, never
# made: without it (or without the settings folder) no copy runs.
lock_held=0

# 0: this script holds the lock now (on descriptor 9), or there is no lock file; 1: a copy
# holds it ($1 seconds after the first try, 0 for none); 2: it cannot be looked at, and
# $lock_problem says why.
take_lock() {
  [ "$lock_held" = 0 ] || return 0
  if [ -L "$lock_file" ] || { [ -e "$lock_file" ] && [ ! -f "$lock_file" ]; }; then
    lock_problem="W miejscu $lock_file jest cos innego niz plik blokady programu: usun to i sprobuj jeszcze raz. Niczego nie zmieniam."
    return 2
  fi
  [ -e "$lock_file" ] || return 0
  # The program refuses such a file as well: it cannot run, but nobody can tell.
  if ! [ -O "$lock_file" ] || ! [ -w "$lock_file" ]; then
    lock_problem="Plik blokady $lock_file nalezy do innego uzytkownika albo nie wolno go zmieniac, wiec nie wiem, czy program dziala. Niczego nie zmieniam."
    return 2
  fi
  # util-linux, an essential package of Debian, has it; without it nobody can tell.
  if ! command -v flock >/dev/null 2>&1; then
    lock_problem="Nie ma programu flock (pakiet util-linux), wiec nie wiem, czy program dziala. Niczego nie zmieniam."
    return 2
  fi
  if ! [ -r "$lock_file" ] || ! command exec 9<"$lock_file"; then
    lock_problem="Nie moge odczytac pliku blokady $lock_file, wiec nie wiem, czy program dziala. Niczego nie zmieniam."
    return 2
  fi
  if [ "$1" -gt 0 ]; then flock -E 3 -w "$1" 9; else flock -E 3 -n 9; fi
  taken=$?
  if [ "$taken" = 0 ]; then
    lock_held=1
    return 0
  fi
  exec 9<&-
  [ "$taken" = 3 ] && return 1
  lock_problem="Nie moge sprawdzic blokady $lock_file, wiec nie wiem, czy program dziala. Niczego nie zmieniam."
  return 2
}

release_lock() {
  [ "$lock_held" = 1 ] || return 0
  exec 9<&-
  lock_held=0
}

# The text that stops the script while a copy runs; it names the process of folder $1's program
# when one is found. $2 is what to run again.
running_text() {
  running="$(readlink -f "$1/bin/@CPACK_ORLENTA_PROGRAM@")" || running=""
  what="Program jest uruchomiony."
  for p in /proc/[0-9]*; do
    [ -n "$running" ] || break
    exe="$(readlink "$p/exe" 2>/dev/null)" || continue
    if [ "$exe" = "$running" ] || [ "$exe" = "$running (deleted)" ]; then
      what="Program jest uruchomiony (proces ${p#/proc/})."
      break
    fi
  done
  printf '%s' "$what Zakoncz go w menu jego ikony w zasobniku („Zakończ”) i uruchom $2 jeszcze raz."
}
