#pragma once
// Package folders that a run of this process is working in now (an export writing it, an upload
// reading it and writing its resume record). A second run in the same folder would interleave
// with the first: an export would cut the files an upload is sending, two uploads would each
// overwrite the other's resume record. One table serves every kind of run.
#include <optional>
#include <string>
#include <string_view>

#include "util/result.h"

namespace orlenta {

class FolderClaim {
public:
    FolderClaim() = default;
    FolderClaim(const FolderClaim&) = delete;
    FolderClaim& operator=(const FolderClaim&) = delete;
    ~FolderClaim();

    // Claims `dir` for this run, which others are refused with `busy_text` while it lasts.
    // When another run holds the folder, gives that run's text. A folder without a name of its
    // own (empty, a link loop) is not claimed: such a folder cannot be worked in either.
    Status claim(const std::string& dir, std::string_view busy_text);

private:
    std::optional<std::string> key_;
};

// The folder's one name whichever way it is written, or none when it has none.
std::optional<std::string> folder_key(const std::string& dir);

}  // namespace orlenta
