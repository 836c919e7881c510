#pragma once
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "util/result.h"

namespace orlenta {

// The system's text for an error number, as "No such file or directory (os error 2)".
std::string os_error_text(int err);
std::string os_error_text(const std::error_code& ec);

// Writes every byte to an open descriptor, going on after interruptions. Answers 0 or the
// error number.
int write_all_fd(int fd, std::string_view bytes);

// The step of a whole-file write that failed: making the new file, putting the content into it
// (and syncing it), or putting it in the target's place.
enum class WholeFileStep { Create, Write, Place };

// Writes the file whole: the bytes go to a new file of its own beside the target (never one that
// was there before), are synced and renamed over it, and the folder is synced, so a crash leaves
// the old content or the new, and a link planted at the target's name is replaced, never written
// through. The file gets `mode` (before the umask). A failure is the system's text, and
// `failed_step`, when given, says which step it was.
Status write_file_whole(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                        WholeFileStep* failed_step = nullptr);

// The same, with what the open descriptor `source` reads from its start to its end as the
// content; a failed read is the system's text too.
Status copy_file_whole(int source, const std::filesystem::path& target, mode_t mode);

// Gives the file (or a link) a new name in the same file system, never replacing anything that
// already has that name: EEXIST then.
Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

// Reads a whole regular file without following a link at its name. A file larger than
// `max_bytes` is refused, so a planted giant cannot exhaust memory; with `own_only`, so is a file
// of another user.
Result<std::string> read_file_bounded(const std::filesystem::path& path, std::size_t max_bytes, bool own_only = false);

}  // namespace orlenta
