# The rules that the installer (installer_header.sh.in) and the uninstall script (uninstall.sh.in)
# share: which program folder they may replace or remove, and whether a copy of the program runs.
# installer.cmake puts this text into both where they say so; the names in @…@ are filled in
# there. Each script defines die (the message, then its own way out) before it calls these.

# The settings and data folders of the user, as the program finds them (a relative
# XDG_DATA_HOME or XDG_CONFIG_HOME does not count), and the program's lock in the settings.
find_places() {
  # What the installs make lies below the home folder, and their lists are judged by its path.
  case "${HOME:-}" in
    "" | /*) ;;
    *) die "Zmienna HOME ($HOME) nie jest sciezka bezwzgledna: nie wiem, gdzie jest folder domowy. Niczego nie zmieniam." ;;
  esac
  data_home="${XDG_DATA_HOME:-}"
  config_home="${XDG_CONFIG_HOME:-}"
  case "$data_home" in /*) ;; *) [ -n "${HOME:-}" ] || die "Zmienna HOME nie jest ustawiona: nie wiem, gdzie jest folder domowy."; data_home="$HOME/.local/share" ;; esac
  case "$config_home" in /*) ;; *) [ -n "${HOME:-}" ] || die "Zmienna HOME nie jest ustawiona: nie wiem, gdzie jest folder domowy."; config_home="$HOME/.config" ;; esac
  settings="$config_home/@CPACK_ORLENTA_IDENTIFIER@"
  lock_file="$settings/integrator.lock"
  entry_file="$data_home/applications/@CPACK_ORLENTA_DESKTOP_ENTRY@"
  # The places of the menu entry and the icons, and the folders installs make there, are kept in
  # lists of one path a line.
  case "$data_home" in
    *"
"*) die "Sciezka folderu danych uzytkownika $data_home zawiera znak nowej linii, ktorego instalator nie obsluguje: niczego nie zmieniam." ;;
  esac
}

# The path with its links, "." and ".." and repeated slashes resolved (folders that do not exist
# yet included), in $resolved. The "x" keeps a path that ends in a line feed whole.
resolve() {
  resolved="$(realpath -m -- "$1" && echo x)" || return 1
  resolved="${resolved%??}"
}

# Path $1 made absolute against the working folder, whole (a line feed at the folder's end too),
# in $absolute.
absolute() {
  case "$1" in
    /*) absolute="$1" ;;
    *) absolute="$(pwd && echo x)"; absolute="${absolute%??}/$1" ;;
  esac
}

# The program folder is a link to a folder of its own for each installed copy, beside it and
# named from it: its name, ".v." and six letters or digits, as mktemp makes them. An update puts
# the new copy into a new such folder and renames a new link over the program folder, one step
# that the kernel does whole, so that the program folder always leads to a whole copy, the old or
# the new. A copy that an earlier version installed is the program folder itself.
copy_infix=".v."

# Whether link $1 names, by its text, a copy's folder beside the program folder $2 (a path whose
# last name is the program folder's); $named is then that folder's path (which may be gone).
# Nothing else counts: a link someone planted is never followed.
copy_named_by() {
  named=""
  [ -L "$1" ] || return 1
  text="$(readlink -- "$1" && echo x)" || return 1
  text="${text%??}"
  named_by_mktemp "$text" "${2##*/}$copy_infix" || return 1
  named="${2%/*}/$text"
}

# Whether $1 is the link to a copy's folder that an installer made at the program folder's place;
# $linked is then that folder's path (gone when an uninstall was cut short after removing it).
program_link() {
  linked=""
  copy_named_by "$1" "$1" && linked="$named"
}

# The folder that holds the copy of program folder $prefix, in $held: where its link leads, or the
# program folder itself (a copy of an earlier version, or no copy yet).
held_copy() {
  if program_link "$prefix"; then held="$linked"; else held="$prefix"; fi
}

# Swaps the things at paths $1 and $2 in one step of the kernel (renameat2 with RENAME_EXCHANGE),
# so that neither path is missing at any moment. Fails, changing nothing, where the file system
# cannot (NFS, eCryptfs and others), and without perl (perl-base, an essential package of Debian)
# or the call's number for this processor.
exchange() {
  command -v perl >/dev/null 2>&1 || return 1
  perl -e '
    use Config;
    my $call = eval { local $SIG{__WARN__} = sub {}; require "syscall.ph"; &SYS_renameat2 };
    $call = 316 if !defined $call && $Config{archname} =~ /^x86_64-linux/;
    exit 1 unless defined $call;
    # AT_FDCWD for both paths, RENAME_EXCHANGE.
    exit(syscall($call, -100, $ARGV[0], -100, $ARGV[1], 2) == 0 ? 0 : 1);' -- "$1" "$2" 2>/dev/null
}

# Refuses, whatever it holds, a program folder that is no place for one: an empty value, a link
# that no installer made, /, the home folder, a folder that holds the settings, the data folder or
# the temporary folder, one where the menu entry or an icon goes, or one with a file system mounted
# on it or inside it (the folder is moved whole, and what removes it must never reach into another
# file system); the folder its link leads to is judged the same way. A copy's own folder stands for
# the program folder that links to one of them (the uninstall script lies there). Afterwards
# $prefix is the folder's path resolved (the link itself, for a link), which is what the caller
# acts on.
check_prefix_place() {
  case "$prefix" in
    *[![:space:]]*) ;;
    *) die "Nie podano folderu programu (puste --prefix): niczego nie zmieniam." ;;
  esac
  absolute "$prefix"
  given="$absolute"
  while :; do
    case "$given" in */) given="${given%/}" ;; *) break ;; esac
  done
  [ -n "$given" ] || die "Folder / nie moze byc folderem programu: niczego nie zmieniam."
  if program_link "$given"; then
    up="${given%/*}"
    resolve "${up:-/}" || die "Nie moge ustalic, gdzie lezy folder $given: niczego nie zmieniam."
    prefix="${resolved%/}/${given##*/}"
  else
    [ ! -L "$given" ] || die "$given jest dowiazaniem, nie folderem programu: niczego nie zmieniam. Podaj folder, na ktory wskazuje."
    resolve "$given" || die "Nie moge ustalic, gdzie lezy folder $given: niczego nie zmieniam."
    prefix="$resolved"
  fi
  [ "$prefix" != / ] || die "Folder / nie moze byc folderem programu: niczego nie zmieniam."
  owner="${prefix%"$copy_infix"*}"
  if [ "$owner" != "$prefix" ] && named_by_mktemp "$prefix" "$owner$copy_infix" && program_link "$owner"; then
    prefix="$owner"
    given="$owner"
  fi
  refuse_place
  held_copy
  if [ "$held" != "$prefix" ] && [ -d "$held" ]; then
    program_folder="$prefix"
    prefix="$held"
    refuse_place
    prefix="$program_folder"
  fi
}
# The refusals of check_prefix_place for folder $prefix (given as $given).
refuse_place() {
  refuse_above "${HOME:-}" "folder domowy"
  refuse_above "$data_home" "folder danych uzytkownika"
  refuse_above "$settings" "folder ustawien programu"
  # --uninstall unpacks there, and an install keeps a note there.
  refuse_above "$temp_base" "folder tymczasowy"
  # The menu entry and the icons are no part of the program folder, which is moved and removed
  # whole: it would take them with it.
  if place="$(desktop_place_within)"; then
    [ "$place" != "$data_home/applications/@CPACK_ORLENTA_DESKTOP_ENTRY@" ] ||
      die "Folder $given nie moze byc folderem programu: tam instalator kladzie skrot programu w menu ($place). Niczego nie zmieniam."
    die "Folder $given nie moze byc folderem programu: tam instalator kladzie ikone programu ($place). Niczego nie zmieniam."
  fi
  if mount_within "$prefix"; then
    [ "$mounted" != "$prefix" ] || die "Folder $given nie moze byc folderem programu: jest punktem montowania (zamontowano na nim system plikow), a folder programu jest przenoszony w calosci. Wybierz folder wewnatrz niego, np. $given/@CPACK_ORLENTA_PROGRAM@. Niczego nie zmieniam."
    die "Folder $given nie moze byc folderem programu: jest w nim punkt montowania ($mounted). Niczego nie zmieniam."
  fi
}
# Refuses $prefix when it is folder $1 (called $2) or a folder that holds it.
refuse_above() {
  [ -n "$1" ] && resolve "$1" || return 0
  [ "$resolved" != "$prefix" ] || die "Folder $given nie moze byc folderem programu: to $2. Niczego nie zmieniam."
  case "$resolved/" in
    "$prefix"/*) die "Folder $given nie moze byc folderem programu: jest w nim $2 ($1). Niczego nie zmieniam." ;;
  esac
}

# The awk function that reads a mount point of the mount table, which writes a blank, a tab, a
# line feed and a backslash in octal.
mount_point_awk='function plain(s) { gsub(/\\040/, " ", s); gsub(/\\011/, "\t", s); gsub(/\\012/, "\n", s); gsub(/\\134/, "\\\\", s); return s }'

# Whether a file system is mounted on folder $1 (a resolved path) or anywhere inside it; $mounted
# is then the first such mount point. A bind mount of the same file system counts too, which only
# the mount table tells; without the table, a folder on another device than the one above it.
mount_within() {
  mounted=""
  if [ -r /proc/self/mountinfo ]; then
    mounted="$(DIR="$1" awk "$mount_point_awk"'
      { m = plain($5); if (m == ENVIRON["DIR"] || index(m, ENVIRON["DIR"] "/") == 1) { print m; exit } }' /proc/self/mountinfo && echo x)"
    mounted="${mounted%x}"
    mounted="${mounted%?}"
  elif [ -d "$1" ] && [ "$(stat -c %d -- "$1")" != "$(stat -c %d -- "$1/..")" ]; then
    mounted="$1"
  fi
  [ -n "$mounted" ]
}

# Whether a file system is mounted on folder $1 (a resolved path) itself, as mount_within tells.
mounted_on() {
  if [ -r /proc/self/mountinfo ]; then
    DIR="$1" awk "$mount_point_awk"' plain($5) == ENVIRON["DIR"] { found = 1; exit } END { exit !found }' /proc/self/mountinfo
  else
    [ -d "$1" ] && [ "$(stat -c %d -- "$1")" != "$(stat -c %d -- "$1/..")" ]
  fi
}

# What the installer put into the program folder is listed in this file there, one "d PATH" (a
# folder) or "f PATH" (a file) a line under the first line $files_header. One of the files is
# $folders_list: the folders outside the program folder that installs made (the folders above it,
# the applications folder, the icon theme's), an absolute path a line under $folders_header.
files_list=".@CPACK_ORLENTA_PROGRAM@-files"
files_header="@CPACK_ORLENTA_PROGRAM@ files 1"
folders_list=".@CPACK_ORLENTA_PROGRAM@-folders"
folders_header="@CPACK_ORLENTA_PROGRAM@ folders 1"
# The first file an installer writes into its work folder: it tells a work folder that a killed
# installer left from anything else beside the program folder.
work_marker=".@CPACK_ORLENTA_PROGRAM@-work"
work_marker_text="@CPACK_ORLENTA_PROGRAM@ work folder 1"

# The layout of the copies installed before the list existed, which they are recognised by.
legacy_layout() {
  printf '%s\n' "d bin" "f bin/@CPACK_ORLENTA_PROGRAM@" "f bin/@CPACK_ORLENTA_UNINSTALL@" "d share" \
    "d share/applications" "f share/applications/@CPACK_ORLENTA_DESKTOP_ENTRY@" "d share/icons" "d share/icons/hicolor"
  for size in 16 24 32 48 64 128 256; do
    printf '%s\n' "d share/icons/hicolor/${size}x$size" "d share/icons/hicolor/${size}x$size/apps" \
      "f share/icons/hicolor/${size}x$size/apps/@CPACK_ORLENTA_ICON@.png"
  done
}

# The layout of the copy in folder $1: what its list names and the list itself, or, without a
# list, the layout of the earlier copies. Fails when its list cannot be one.
copy_layout() (
  list="$1/$files_list"
  if [ -L "$list" ] || [ -e "$list" ]; then
    [ -f "$list" ] && [ ! -L "$list" ] && [ -r "$list" ] && [ "$(wc -c <"$list")" -le 65536 ] || exit 1
    [ "$(head -n 1 "$list")" = "$files_header" ] || exit 1
    # An installer lists folders and files only.
    awk 'NR > 1 { if ($0 ~ /^l /) exit 1; print }' "$list" && printf 'f %s\n' "$files_list"
  else
    legacy_layout
  fi
)

# The layout of what the payload $1 unpacks to; nothing when it is not a whole archive (an
# installer unpacks nothing from such a one).
payload_layout() (
  [ -f "$1" ] && [ ! -L "$1" ] && gzip -t "$1" 2>/dev/null || exit 0
  gzip -dc "$1" | tar tf - 2>/dev/null | awk '{ sub(/^\.\//, "") } $0 != "" { if (sub(/\/$/, "")) print "d " $0; else print "f " $0 }'
)

# Whether folder $1 holds nothing but entries of the layout on standard input, each a folder, a
# file or (as "l PATH", which only a work folder's layout names) a link of its own on $1's file
# system, with no file system mounted inside; with $2 "all", every entry of the layout as well. A
# layout names plain relative paths, each once. Given $3 (folders of $1 as "old/ link/", or "" for
# $1 itself), the Firebird client that the README invites into the program folder may be there too
# beside the layout: see kept_entry. With say_strangers=1
# it writes, for a message, what else it found (the topmost of it) and what of the layout is missing.
holds_layout() (
  wanted="$(cat)"
  [ -d "$1" ] && [ ! -L "$1" ] && ! mount_within "$1" || exit 1
  # Counted apart, so that a name with a line feed in it cannot pass for two listed ones.
  entries="$(find "$1" -xdev -mindepth 1 -printf x 2>/dev/null | wc -c)"
  find "$1" -xdev -mindepth 1 -printf '%D %y %P\n' 2>/dev/null |
    WANTED="$wanted" DEVICE="$(stat -c %d -- "$1")" ENTRIES="$entries" ALL="${2:-}" KEEP="${3+1}" KEPT="${3-}" \
      SAY="${say_strangers:-0}" awk '
      # The Firebird client in a copy folder (one of KEPT, inside the folder looked at): the library in
      # bin/ (a file or a link to one) and bin/fbclient/ with anything in it.
      function kept_entry(p, t,   n, i, k) {
        if (ENVIRON["KEEP"] != "1") return 0
        n = split(ENVIRON["KEPT"], k, " ")
        if (n == 0) return kept_in_copy(p, t)
        for (i = 1; i <= n; i++)
          if (substr(p, 1, length(k[i])) == k[i] && kept_in_copy(substr(p, length(k[i]) + 1), t)) return 1
        return 0
      }
      function kept_in_copy(p, t) {
        if (p == "bin/libfbclient.so.2" || p == "bin/libfbclient.so") return t == "f" || t == "l"
        if (p == "bin/fbclient") return t == "d" || t == "l"
        return index(p, "bin/fbclient/") == 1 && (t == "f" || t == "d" || t == "l")
      }
      function stranger(p, t,   parts, i, up) {
        parts = split(p, part, "/")
        up = ""
        for (i = 1; i < parts; i++) {
          up = up (i > 1 ? "/" : "") part[i]
          if (up in strange) return
        }
        strange[p] = 1
        if (++strangers <= 10) said = said (strangers > 1 ? ", " : "") p (t == "d" ? "/" : "")
      }
      BEGIN {
        n = split(ENVIRON["WANTED"], lines, "\n")
        for (i = 1; i <= n; i++) {
          line = lines[i]
          if (line !~ /^[dfl] [A-Za-z0-9._+-]+(\/[A-Za-z0-9._+-]+)*$/ || line in wanted) bad = 1
          parts = split(substr(line, 3), part, "/")
          for (j = 1; j <= parts; j++) if (part[j] == "." || part[j] == "..") bad = 1
          wanted[line] = 1
        }
      }
      {
        path = substr($0, length($1) + length($2) + 3)
        type = $2 == "d" || $2 == "f" || $2 == "l" ? $2 : "?"
        line = type " " path
        found++
        if ($1 + 0 == ENVIRON["DEVICE"] + 0) {
          if (line in wanted && !(line in seen)) { seen[line] = 1; matched++; next }
          if (!(line in wanted) && kept_entry(path, $2)) next
        }
        bad = 1
        if (ENVIRON["SAY"] == "1") stranger(path, type)
      }
      END {
        if (ENVIRON["SAY"] == "1") {
          if (strangers) printf " Instalator nie polozyl tam: %s%s.", said, (strangers > 10 ? ", ..." : "")
          if (ENVIRON["ALL"] == "all") {
            missing = 0
            for (i = 1; i <= n; i++) {
              if (lines[i] == "" || lines[i] in seen) continue
              if (++missing <= 10) gone = gone (missing > 1 ? ", " : "") substr(lines[i], 3) (substr(lines[i], 1, 1) == "d" ? "/" : "")
            }
            if (missing) printf " Brakuje w nim: %s%s.", gone, (missing > 10 ? ", ..." : "")
          }
        }
        exit bad || found != ENVIRON["ENTRIES"] + 0 || (ENVIRON["ALL"] == "all" && matched != n)
      }'
)

# Whether folder $1 is an installed copy and nothing else: it holds the list its installer left
# and exactly what that names, or, without a list, exactly the layout of the earlier copies; and
# the Firebird client the README invites there, if the user put it there.
is_installed_copy() {
  [ -d "$1" ] && [ ! -L "$1" ] || return 1
  copy="$(copy_layout "$1")" && printf '%s\n' "$copy" | holds_layout "$1" all ""
}

# Whether folder $1 is what an uninstall cut short left of an installed copy: part of what its
# list names and the list itself, or, without a list, part of the layout of the earlier copies
# with the program still in it (the removal takes those last), and the Firebird client. A whole
# copy is one too.
is_removal_begun() {
  [ -d "$1" ] && [ ! -L "$1" ] || return 1
  if ! [ -e "$1/$files_list" ] && ! [ -L "$1/$files_list" ]; then
    [ -f "$1/bin/@CPACK_ORLENTA_PROGRAM@" ] && [ ! -L "$1/bin/@CPACK_ORLENTA_PROGRAM@" ] || return 1
  fi
  copy="$(copy_layout "$1")" && printf '%s\n' "$copy" | holds_layout "$1" "" ""
}

# The files of the copy in folder $1 that its removal takes last, one a line: its lists; without
# them the program.
copy_last() {
  if [ -e "$1/$files_list" ] || [ -L "$1/$files_list" ]; then
    printf '%s\n' "$folders_list" "$files_list"
  else
    printf '%s\n' "bin/@CPACK_ORLENTA_PROGRAM@"
  fi
}

# Why folder $1 is no installed copy, for the message that refuses it: what it holds that no
# installer put there and what its list names that is missing, the first ten of each.
not_a_copy_text() {
  if copy="$(copy_layout "$1")"; then
    printf '%s\n' "$copy" | say_strangers=1 holds_layout "$1" all ""
  else
    printf ' Lista plikow programu (%s) jest uszkodzona.' "$files_list"
  fi
}

# Whether folder $1 holds nothing but the Firebird client (kept_entry in holds_layout) or nothing
# at all: what the uninstall leaves of a copy when the user put the client there.
holds_only_kept() {
  [ -d "$1" ] && [ ! -L "$1" ] && printf 'd bin\n' | holds_layout "$1" "" ""
}

# The Firebird client that the user put into the program folder, as the README invites: the
# names in bin/ that an install carries over into the new copy and the uninstall leaves in place
# (kept_entry in holds_layout accepts them).
kept_names="libfbclient.so.2 libfbclient.so fbclient"

# What of the Firebird client folder $1 holds, for a message: bin/NAME for each, a folder with "/".
kept_in() {
  list=""
  for name in $kept_names; do
    [ -e "$1/bin/$name" ] || [ -L "$1/bin/$name" ] || continue
    item="bin/$name"
    [ -d "$1/bin/$name" ] && [ ! -L "$1/bin/$name" ] && item="$item/"
    list="${list:+$list, }$item"
  done
  printf '%s' "$list"
}

# Removes from folder $1 what the layout on standard input names: its files and links (the links
# themselves), then its folders that are left empty, deepest first, and $1 itself when it is left empty (unless $2 is "keep").
# Anything else stays, and with it the folders that hold it: find never follows a link nor, with
# -xdev, enters another file system, and an empty folder is all it removes. Succeeds when $1 is
# gone.
remove_layout() (
  dir="$1"
  keep="${2:-}"
  [ -d "$dir" ] && [ ! -L "$dir" ] || exit 1
  set --
  while IFS= read -r line; do
    name="${line#? }"
    case "$name" in "$line" | "" | /* | */ | *//* | *[!A-Za-z0-9._+/-]*) continue ;; esac
    case "$line" in
      "f "*) set -- "$@" -o \( -type f -path "./$name" \) ;;
      "l "*) set -- "$@" -o \( -type l -path "./$name" \) ;;
      "d "*) set -- "$@" -o \( -type d -path "./$name" -empty \) ;;
    esac
  done
  if [ $# -gt 0 ]; then
    shift
    (cd "$dir" && find . -xdev -mindepth 1 \( "$@" \) -delete 2>/dev/null)
  fi
  [ "$keep" = keep ] || rmdir "$dir" 2>/dev/null
  ! [ -e "$dir" ] && ! [ -L "$dir" ]
)

# Removes folder $1 as remove_layout does what the layout on standard input names, but the files
# $2 and $3 (relative paths, one a line) after everything else: those of $2 one by one in that
# order, those of $3 in one last step with the layout's folders then empty, $1 itself, the link $5
# (the program folder that leads to $1, when it is one: only when nothing else stays in $1) and
# the folders $4 (absolute paths, one a line, deepest first) where they are empty. What describes a
# folder goes after what it describes, so that a removal cut short at any step leaves something
# the next run knows for what it is. Succeeds when $1 is gone.
# $1 may hold any character (a TMPDIR or a program folder with a line feed in it): it is put whole
# before each name, never split. The names and the folders of $4 hold no line feed: they are the
# installer's own, or lines of its lists, made only from folders it refuses with a line feed in them.
remove_in_order() (
  dir="$1"
  layout="$(cat)"
  [ -d "$dir" ] && [ ! -L "$dir" ] || exit 1
  printf '%s\n' "$layout" | LATER="$2
$3" awk '
    BEGIN { n = split(ENVIRON["LATER"], l, "\n"); for (i = 1; i <= n; i++) later["f " l[i]] = 1 }
    !($0 in later)' | remove_layout "$dir" keep
  set -f
  IFS='
'
  for file in $2; do
    ! [ -L "$dir/$file" ] && ! [ -f "$dir/$file" ] || rm -f -- "$dir/$file"
  done
  last="$3"
  folders="$(printf '%s\n' "$layout" | sed -n 's|^d ||p' | LC_ALL=C sort -r)"
  outside="${4:-}"
  link="${5:-}"
  set --
  for file in $last; do
    ! [ -L "$dir/$file" ] && ! [ -f "$dir/$file" ] || set -- "$@" "$dir/$file"
  done
  for d in $folders; do
    case "$d" in /* | */ | *//* | *[!A-Za-z0-9._+/-]*) continue ;; esac
    [ -d "$dir/$d" ] && [ ! -L "$dir/$d" ] && set -- "$@" "$dir/$d"
  done
  set -- "$@" "$dir"
  # The link goes in the same step, unless what it leads to stays (the Firebird client the user
  # put there, a file that turned up).
  if [ -n "$link" ] && [ -z "$(cd "$dir" && find . -xdev -mindepth 1 ! -type d -printf '%P\n' |
    LAST="$last" awk 'BEGIN { n = split(ENVIRON["LAST"], l, "\n"); for (i = 1; i <= n; i++) last[l[i]] = 1 } !($0 in last)')" ]; then
    set -- "$@" "$link"
  fi
  for d in $outside; do set -- "$@" "$d"; done
  # rm goes on past a folder that is not empty.
  rm -f -d -- "$@" 2>/dev/null
  ! [ -e "$dir" ] && ! [ -L "$dir" ]
)

# What is left in folder $1, for a message: its files and empty folders, the first ten, the one
# named $2 (a path inside it) first when it is there, and not the one named $3.
left_in() {
  find "$1" -xdev -mindepth 1 \( ! -type d -o -empty \) -printf '%P\n' 2>/dev/null | FIRST="${2:-}" SKIP="${3:-}" awk '
    $0 == ENVIRON["SKIP"] && $0 != "" { next }
    $0 == ENVIRON["FIRST"] && $0 != "" { first = 1; next }
    { line[++n] = $0 }
    END {
      if (first) line[0] = ENVIRON["FIRST"]
      for (i = !first; i <= n && shown < 10; i++) printf "%s%s", (shown++ ? ", " : ""), line[i]
      if (n + first > 10) printf ", ..."
    }'
}

# The folders outside the program folder that the installs of the copy in $1 made, as its
# $folders_list says: absolute paths, one a line. Only a folder that an install of $prefix could
# have made counts (the folders above the program folder, the applications folder, the icon
# theme's folders, and those above them, each as its path reads and as it resolves now): a list
# that names anything else has not been written by an installer, none of it is followed, and this
# fails.
recorded_folders() (
  file="$1/$folders_list"
  [ -f "$file" ] && [ ! -L "$file" ] && [ -r "$file" ] && [ "$(wc -c <"$file")" -le 65536 ] || exit 0
  [ "$(head -n 1 "$file")" = "$folders_header" ] || exit 0
  resolve "${HOME:-/}" || exit 1
  home="$resolved"
  resolve "$data_home" || exit 1
  # An install records the folders it made resolved: where a link leads above the places of the
  # menu entry and the icons (an icons folder that is a link), it made them there.
  on_the_way="$(outside_files "$1" | awk '{
      sub(/\/[^\/]*$/, ""); n = split($0, part, "/"); p = ""
      for (i = 2; i <= n; i++) { p = p "/" part[i]; print p }
    }' | LC_ALL=C sort -u | resolve_lines)"
  awk 'NR > 1' "$file" | PREFIX="$prefix" DATA="$resolved" HOMEDIR="$home" WAY="$on_the_way" awk '
    BEGIN { n = split(ENVIRON["WAY"], w, "\n"); for (i = 1; i <= n; i++) way[w[i]] = 1 }
    function made_by_installer(p,   icons, rest, parts) {
      # A plain absolute path, as an install writes it: resolved, no "." or ".." in it.
      if (p !~ /^\/./ || p ~ /\/$/ || p ~ /\/\// || p ~ /\/\.\.?(\/|$)/) return 0
      # The home folder and the folders above it were there before any install.
      if (index(ENVIRON["HOMEDIR"] "/", p "/") == 1) return 0
      if (index(ENVIRON["PREFIX"], p "/") == 1 || p in way) return 1
      if (p == ENVIRON["DATA"] "/applications" || index(ENVIRON["DATA"] "/applications", p "/") == 1) return 1
      icons = ENVIRON["DATA"] "/icons"
      if (p == icons || p == icons "/hicolor") return 1
      if (index(p, icons "/hicolor/") != 1) return 0
      rest = substr(p, length(icons "/hicolor/") + 1)
      parts = split(rest, part, "/")
      return parts == 1 || (parts == 2 && part[2] == "apps")
    }
    { line[NR] = $0; if (!made_by_installer($0)) bad = 1 }
    END {
      if (bad) exit 1
      for (i = 1; i <= NR; i++) print line[i]
    }'
)

# The menu entry and the icons outside the program folder that installs of the copy in $1 wrote:
# the installed counterparts of those its list of files names (the copies before the list: their
# layout), absolute paths one a line. Only for a folder judged an installed copy.
outside_files() (
  copy_layout "$1" | outside_places
)

# The places outside the program folder where the menu entry and the icons that the layout on
# standard input names are installed, absolute paths one a line.
outside_places() {
  ENTRY="@CPACK_ORLENTA_DESKTOP_ENTRY@" DATA="$data_home" awk '
    $0 == "f share/applications/" ENVIRON["ENTRY"] { print ENVIRON["DATA"] "/applications/" ENVIRON["ENTRY"] }
    /^f share\/icons\/hicolor\/[^\/]+\/apps\/[^\/]+$/ { print ENVIRON["DATA"] "/" substr($0, 9) }'
}

# The sizes of the program's icons that this installer installs.
icon_sizes="@CPACK_ORLENTA_ICON_SIZES@"

# The first place of the menu entry or of an icon that folder $prefix is or holds, each as it
# resolves. Each place is made whole here: the data folder's path may hold any character.
desktop_place_within() (
  for size in entry $icon_sizes; do
    place="$data_home/icons/hicolor/${size}x$size/apps/@CPACK_ORLENTA_ICON@.png"
    [ "$size" != entry ] || place="$data_home/applications/@CPACK_ORLENTA_DESKTOP_ENTRY@"
    resolve "$place" || continue
    case "$resolved/" in "$prefix"/*) printf '%s' "$place"; exit 0 ;; esac
  done
  exit 1
)

# Whether line $1 is one of the lines $2.
is_line_of() {
  case "
$2
" in
    *"
$1
"*) return 0 ;;
  esac
  return 1
}

# The program's path $1 as one argument of the menu entry's Exec line: quoted when it holds a
# character the Exec rules reserve, with ", `, $ and \ escaped inside the quotes, then every \
# doubled as the entry's string values require, and % doubled as field codes require.
exec_argument() {
  arg="$1"
  case "$arg" in
    *[[:space:]\"\'\\\>\<~\|\&\;\$\*\?\#\(\)\`]*)
      arg="\"$(printf '%s' "$arg" | sed 's/[\\"`$]/\\&/g')\"" ;;
  esac
  printf '%s' "$arg" | sed -e 's/\\/\\\\/g' -e 's/%/%%/g'
}

# Whether the menu entry at its place is a file whose Exec line names the program in folder $1.
entry_names() {
  [ -f "$entry_file" ] && [ ! -L "$entry_file" ] || return 1
  NAMED="Exec=$(exec_argument "$1/bin/@CPACK_ORLENTA_PROGRAM@")" awk '$0 == ENVIRON["NAMED"] { found = 1 } END { exit !found }' "$entry_file"
}

# Makes the menu entry name the program in folder $2 where it names the one in folder $1, and only
# then: written beside its place and renamed onto it, as an install writes it. An update that has
# to move the program folder aside for a moment has the entry name the new copy's own folder
# meanwhile, and every run puts it back to the program folder.
point_entry() {
  entry_names "$1" || return 0
  turned="$(mktemp "${entry_file%/*}/.@CPACK_ORLENTA_DESKTOP_ENTRY@.new.XXXXXX")" || return 1
  if FROM="Exec=$(exec_argument "$1/bin/@CPACK_ORLENTA_PROGRAM@")" TO="Exec=$(exec_argument "$2/bin/@CPACK_ORLENTA_PROGRAM@")" \
    awk '$0 == ENVIRON["FROM"] { print ENVIRON["TO"]; next } { print }' "$entry_file" >"$turned" &&
    chmod 644 "$turned" && mv -f -T "$turned" "$entry_file"; then
    return 0
  fi
  rm -f "$turned"
  return 1
}

# The paths on standard input, one a line, with their links, "." and ".." resolved, one a line,
# by one call of realpath.
resolve_lines() (
  set -f
  IFS='
'
  set -- $(cat)
  [ $# -eq 0 ] || realpath -m -- "$@"
)

# Of the folders named on standard input (absolute paths, one a line), those that may go once
# empty, deepest first, one a line. One whose path now leads through a link stays: the path must
# be its own resolved one.
removable_folders() (
  folders="$(LC_ALL=C sort -ru)"
  real="$(printf '%s\n' "$folders" | resolve_lines)" || exit 0
  set -f
  IFS='
'
  for folder in $folders; do
    line="${real%%
*}"
    real="${real#*
}"
    [ "$line" = "$folder" ] && [ -d "$folder" ] && [ ! -L "$folder" ] && printf '%s\n' "$folder"
  done
  true
)

# Removes those of the folders named on standard input that are empty, as removable_folders picks
# them.
remove_made_folders() (
  gone="$(removable_folders)"
  set -f
  IFS='
'
  # rmdir goes on past a folder that is not empty, so the deepest go first.
  [ -z "$gone" ] || rmdir -- $gone 2>/dev/null
  true
)

# Moves the Firebird client from copy folder $1 on into copy folder $2, each name that $2 does not
# hold yet; $carried names what went, for a message.
carry_kept() {
  carried=""
  for name in $kept_names; do
    { [ -e "$1/bin/$name" ] || [ -L "$1/bin/$name" ]; } || continue
    ! [ -e "$2/bin/$name" ] && ! [ -L "$2/bin/$name" ] || continue
    { [ -d "$2/bin" ] && [ ! -L "$2/bin" ]; } || mkdir -m 755 "$2/bin" || return 1
    mv -T "$1/bin/$name" "$2/bin/$name" && carried="${carried:+$carried, }bin/$name"
  done
  true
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
