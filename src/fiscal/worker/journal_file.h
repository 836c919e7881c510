#pragma once
// The print journal's file on disk, as the journal uses it: opened without following a link,
// locked against another process's appends and rewrites, read by ranges, appended to and synced.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "fiscal/worker/journal_line.h"
#include "util/result.h"
#include "util/unique_fd.h"

namespace orlenta::journal_internal {

enum class AtName { Missing, NotAFile, File };

// The file, open and locked against the other process's appends and rewrites.
struct LockedFile {
    AtName at = AtName::Missing;
    UniqueFd fd;
    FileId id;
    off_t size = 0;
};

// Opens and locks the file at `path` (made when `create` and missing), waiting a while for
// another process to let go of it. Anything else than a regular file at the name is reported as
// NotAFile, never opened for reading or writing.
Result<LockedFile> lock_file(const std::filesystem::path& path, bool create);

// How long a step waits for another process's append, compaction or step to let go.
inline constexpr std::chrono::milliseconds LOCK_PATIENCE{std::chrono::seconds(10)};

// The folder of the record held: shared by every step of the record and by a print under way,
// whole by a person's check, so that a check never makes a fresh record beside a print or a step
// of another copy. Waits up to `patience` for the other holders.
Result<UniqueFd> hold_folder(const std::filesystem::path& folder, bool whole,
                             std::chrono::milliseconds patience = LOCK_PATIENCE);

// The lock under which every copy, and a person's check, reads, joins and writes the note and the
// file of what runs knew: a file of its own beside the journal (FISCAL_JOURNAL_LOCK_FILE), made
// when missing and never removed, so that it is there whether or not the journal is. Taken last,
// after the folder's hold and the journal's own lock and never before them, so that no two holders
// wait on each other. Waits for the holder as long as for the journal's lock; where it cannot be
// had (something other than a file at its name, a holder that never lets go) the caller goes on
// without it: the note of a damage matters more than the order of two writers. An open descriptor
// when held.
UniqueFd lock_record(const std::filesystem::path& journal);

// A descriptor of the locked file of its own, holding no lock: while it is open the file's
// identity (its device and inode) is given to no other file, so a copy that knows the file by it
// never takes a later file for it. Closed when the name no longer stands for the file.
UniqueFd pin_file(const std::filesystem::path& path, const LockedFile& file);

// The bytes of [from, to), fewer when the file ends before.
Result<std::string> read_range(int fd, off_t from, off_t to);

// Appends `text` at `at` and syncs it; whatever lies past `at` (the start of a line an earlier
// crash cut off) is cut away first, so the new text never runs on from it. A failed write takes
// back what it wrote.
Status append_synced(LockedFile& file, const std::filesystem::path& path, off_t at, std::string_view text);

}  // namespace orlenta::journal_internal
