# What runs of the installer or the uninstall that were cut short (killed, the power gone) left
# behind, and how the next run finishes or clears it away: shared by the installer
# (installer_header.sh.in) and the uninstall script (uninstall.sh.in) after installer_folder.sh,
# whose rules it uses. A run's own folders are told from what it left by their exact names, mode,
# owner, marker and content, and by a lock that the run holds on each for as long as it lives.

# The layout of an installer's work folder $1: the marker, the payload, the lists being written,
# what the payload unpacks to with the two lists in "tree", the link to the new copy's own folder
# in "link" and to the replaced copy's in "was", and the installed copy moved aside in "old" (in
# "link" right after an exchange with the program folder); what of them is there: a removal cut
# short leaves part of it.
work_layout() (
  printf 'f %s\n' "$work_marker" payload.tgz files folders
  if [ -d "$1/tree" ] && [ ! -L "$1/tree" ]; then
    printf 'd tree\n'
    { payload_layout "$1/payload.tgz"; printf 'f %s\n' "$files_list" "$folders_list"; } | sed 's|^\(.\) |\1 tree/|'
  fi
  for aside in old link; do
    if [ -d "$1/$aside" ] && [ ! -L "$1/$aside" ]; then
      printf 'd %s\n' "$aside"
      copy_layout "$1/$aside" | sed "s|^\\(.\\) |\\1 $aside/|"
    fi
  done
  for link in link was; do
    [ ! -L "$1/$link" ] || printf 'l %s\n' "$link"
  done
)

# Makes a work folder (mode 0700) from the template $1 followed by XXXXXX, locks it on descriptor
# $2 for as long as this run lives, so that no other run takes it for a leftover, and then writes
# the marker into it, before anything else: only a folder that holds it can be taken for an
# installer's own. Its path is in $made_work.
make_work() {
  made_work="$(mktemp -d "${1}XXXXXX")" || return 1
  if command -v flock >/dev/null 2>&1 && eval "command exec $2<\"\$made_work\""; then
    flock -n "$2"
  fi
  printf '%s\n' "$work_marker_text" > "$made_work/$work_marker"
}

# Whether $1 is named as mktemp names what it makes from the template $2 followed by XXXXXX.
named_by_mktemp() {
  suffix="${1#"$2"}"
  [ "$suffix" != "$1" ] && [ "${#suffix}" = 6 ] || return 1
  case "$suffix" in *[!A-Za-z0-9]*) return 1 ;; esac
}

# Whether folder $1 is a work folder of an installer that has ended: this user's with mode 0700,
# the marker it writes first (and its removal takes last), its lock free (a running installer
# holds it), and nothing in it but what the layout that $2 gives of it names (of a copy moved
# aside, what its list names).
is_dead_work() (
  [ -d "$1" ] && [ ! -L "$1" ] && [ -O "$1" ] && [ "$(stat -c %a -- "$1")" = 700 ] || exit 1
  marker="$1/$work_marker"
  [ -f "$marker" ] && [ ! -L "$marker" ] && [ "$(head -c 100 "$marker")" = "$work_marker_text" ] || exit 1
  command -v flock >/dev/null 2>&1 && (command exec 7<"$1" && flock -n 7) 2>/dev/null || exit 1
  layout="$("$2" "$1")" && printf '%s\n' "$layout" | holds_layout "$1" "" "old/ link/"
)

# Whether $1 is the work folder of an install that was killed: the name its mktemp gives beside
# the program folder, and a work folder of an installer that has ended.
is_leftover_work() {
  named_by_mktemp "$1" "$prefix.new." && is_dead_work "$1" work_layout
}

# Whether a killed install left its work folder beside the program folder.
has_leftover_work() {
  for w in "$prefix".new.*; do
    is_leftover_work "$w" && return 0
  done
  return 1
}

# The new copy's own folder of the install whose work folder is $1, as its link names it, in
# $new_copy (empty when there is none).
new_copy_of() {
  new_copy=""
  ! copy_named_by "$1/link" "$prefix" || new_copy="$named"
}

# The copy that an update replaced by renaming its link over the program folder goes into the
# update's work folder $1, where it is removed with it (its Firebird client carried on first), once
# the program folder no longer leads to it: an update cut short may have left it where it was.
set_aside_replaced() {
  copy_named_by "$1/was" "$prefix" && [ -d "$named" ] && [ ! -L "$named" ] || return 0
  replaced="$named"
  program_link "$prefix" && [ "$linked" != "$replaced" ] && ! [ -e "$1/old" ] && ! [ -L "$1/old" ] || return 0
  mv -T "$replaced" "$1/old"
}

# Removes the new copy's own folder of the install whose work folder is $1 when the program folder
# does not lead to it (an install cut short before its link was renamed into place); a menu entry
# that names it is first made to name the program folder again.
drop_new_copy() {
  new_copy_of "$1"
  held_copy
  [ -n "$new_copy" ] && [ "$new_copy" != "$held" ] && [ -d "$new_copy" ] && [ ! -L "$new_copy" ] || return 0
  point_entry "$new_copy" "$prefix"
  copy_layout "$new_copy" | remove_in_order "$new_copy" "" "$(copy_last "$new_copy")"
}

# What an install cut short left in its work folder goes where it belongs. Where the program folder
# is missing: the new copy, when the menu entry already names its own folder (an update that had
# to move an earlier version's folder aside for a moment), is put in place by its link; otherwise
# the folder that was moved aside (an installed copy, or the empty folder or the Firebird client it
# was installing into) goes back, as it was. With a copy in place, the copy that an update replaced
# is set aside and the Firebird client that the user had put into the old copy goes on into it. A
# menu entry left naming the copy's own folder is made to name the program folder again.
restore_leftover() {
  for w in "$prefix".new.*; do
    is_leftover_work "$w" || continue
    set_aside_replaced "$w"
    # Right after an exchange with an earlier version's program folder, that folder is in "link".
    if [ -d "$w/link" ] && [ ! -L "$w/link" ] && ! [ -e "$w/old" ] && ! [ -L "$w/old" ]; then
      mv -T "$w/link" "$w/old"
    fi
    if ! [ -e "$prefix" ] && ! [ -L "$prefix" ]; then
      new_copy_of "$w"
      if [ -n "$new_copy" ] && entry_names "$new_copy" && is_installed_copy "$new_copy"; then
        mv -T "$w/link" "$prefix" &&
          say "Przerwana aktualizacja zostawila nowa wersje w $new_copy, ktora uruchamia skrot w menu: jest teraz w $prefix."
      fi
    fi
    [ -d "$w/old" ] || continue
    held_copy
    if ! [ -e "$prefix" ] && ! [ -L "$prefix" ]; then
      if is_installed_copy "$w/old"; then
        mv -T "$w/old" "$prefix" && say "Przerwana instalacja zostawila zainstalowana wersje w $w: wrocila do $prefix."
      elif holds_only_kept "$w/old" && mv -T "$w/old" "$prefix"; then
        if [ -n "$(kept_in "$prefix")" ]; then
          say "Przerwana instalacja odsunela do $w folder $prefix z biblioteka klienta Firebird ($(kept_in "$prefix")): wrocil na swoje miejsce."
        else
          say "Przerwana instalacja odsunela do $w pusty folder $prefix: wrocil na swoje miejsce."
        fi
      fi
    elif is_removal_begun "$held" || holds_only_kept "$held"; then
      carry_kept "$w/old" "$held"
      [ -z "$carried" ] || say "Przerwana instalacja zostawila w $w biblioteke klienta Firebird ($carried): przeniesiono ja do $prefix."
    fi
  done
  held_copy
  [ "$held" = "$prefix" ] || point_entry "$held" "$prefix"
}

# Removes the work folder $1 of an installer, what describes the rest after it (the payload after
# what it unpacked to, the lists of the copy moved aside after that copy, the marker and a note of
# folders after all), and with it the folders $2 (absolute paths, one a line, deepest first) that
# are then empty. $3 gives its layout (work_layout when not given). The copies that its links name
# beside the program folder go first: the replaced one into it, the new one when the program
# folder does not lead to it.
remove_work() {
  set_aside_replaced "$1"
  drop_new_copy "$1"
  "${3:-work_layout}" "$1" | remove_in_order "$1" "payload.tgz
old/$folders_list
old/$files_list
link/$folders_list
link/$files_list" "$folders_list
$work_marker" "${2:-}"
}

# Removes the work folder $1 as remove_work does; what stays in it, which no installer put there,
# is named.
remove_work_or_name() {
  remove_work "$@" && return 0
  warn "W $1 zostalo to, czego instalator tam nie polozyl, wiec zostaje: $(left_in "$1")."
  return 1
}

# Removes what killed installs left beside the program folder: the new menu entry and icons they
# wrote beside their places (first: their work folders are what tells that they are leftovers),
# then their work folders with the folders they made for themselves that are empty. Those folders
# are added to $leftover_folders, and record_folders (each script's own) is called before any of
# them goes; $leftovers_stay is 1 when something else was found in a work folder and stays there.
leftover_folders=""
leftovers_stay=0
found_leftover=0
clear_leftovers() {
  has_leftover_work || return 0
  found_leftover=1
  for f in "$data_home/applications/.@CPACK_ORLENTA_DESKTOP_ENTRY@.new."?????? \
    "$data_home"/icons/hicolor/*/apps/.@CPACK_ORLENTA_ICON@.png.new.??????; do
    case "${f##*.new.}" in *[!A-Za-z0-9]*) continue ;; esac
    [ -f "$f" ] && [ ! -L "$f" ] && rm -f "$f"
  done
  for w in "$prefix".new.*; do
    is_leftover_work "$w" || continue
    # The killed install's lists are in what it unpacked, which may have gone into the new copy's
    # own folder already.
    lists="$w/tree"
    new_copy_of "$w"
    held_copy
    [ -d "$lists" ] || [ -z "$new_copy" ] || [ "$new_copy" = "$held" ] || lists="$new_copy"
    clear_work "$w" "$lists" work_layout "przerwanej instalacji"
  done
}

# Removes the work folder $1 that a killed run left (its layout as $3 gives it) and, in the same
# last step, those of the folders named by the list in folder $2 that are empty then. Those folders
# are added to $leftover_folders, and record_folders is called before any of them goes. $4 says
# what run it was, for the message.
clear_work() {
  made_there="$(recorded_folders "$2")"
  leftover_folders="$leftover_folders$made_there
"
  record_folders
  if remove_work_or_name "$1" "$(printf '%s\n' "$made_there" | removable_folders)" "$3"; then
    say "Usunieto pozostalosci $4 ($1)."
  else
    leftovers_stay=1
  fi
}

# --- In the temporary folder ------------------------------------------------------------------
# Two kinds of work folder live in the temporary folder ($TMPDIR, else /tmp), where they can be
# made whatever is missing: the installer's --uninstall or --purge unpacks its payload into one and
# runs the uninstall script from there; and an install that must make folders above the program
# folder puts them on record in one (its $folders_list) before it makes any, and drops it once the
# list of its work folder beside the program folder names them. Each is locked by its run as the
# work folder beside the program folder is. Only this temporary folder is looked at: one that a
# run with another TMPDIR left waits for a run with that one.
# A relative TMPDIR is taken from the working folder the run starts in: the run unpacks from
# inside its work folder.
absolute "${TMPDIR:-/tmp}"
temp_base="$absolute"
temp_uninstall="$temp_base/@CPACK_ORLENTA_PROGRAM@-uninstall."
temp_install="$temp_base/@CPACK_ORLENTA_PROGRAM@-install."

# The layout of a work folder in the temporary folder: that of a work folder, and the note of the
# folders an install is about to make.
temp_layout() {
  work_layout "$1"
  printf 'f %s\n' "$folders_list"
}

# Whether $1 is a work folder that a run killed left in the temporary folder. Of an install's note
# only one whose folders an install of this program folder could have made counts (recorded_folders):
# another one waits for a run of its own program folder.
is_temp_leftover() {
  named_by_mktemp "$1" "$temp_uninstall" || named_by_mktemp "$1" "$temp_install" || return 1
  is_dead_work "$1" temp_layout && recorded_folders "$1" >/dev/null
}

has_temp_leftover() {
  for w in "$temp_uninstall"* "$temp_install"*; do
    is_temp_leftover "$w" && return 0
  done
  return 1
}

# Removes what killed runs left in the temporary folder, as clear_leftovers does beside the program
# folder: the unpacked copies of an --uninstall or a --purge, and the notes of installs with the
# folders they name (an install killed before the list in its work folder named them made them).
# $found_temp_install and $found_temp_uninstall tell what was found.
found_temp_install=0
found_temp_uninstall=0
clear_temp_leftovers() {
  for w in "$temp_uninstall"* "$temp_install"*; do
    is_temp_leftover "$w" || continue
    if named_by_mktemp "$w" "$temp_uninstall"; then
      found_temp_uninstall=1
      clear_work "$w" "$w" temp_layout "przerwanego odinstalowania"
    else
      found_temp_install=1
      clear_work "$w" "$w" temp_layout "przerwanej instalacji"
    fi
  done
}
