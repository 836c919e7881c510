#pragma once
// fiscal_outbox.json, where earlier versions of the program kept the outcomes the service had not
// taken, the given-up results and the print under way. The print journal is the one record now:
// at start what the file holds and the journal does not know yet goes into the journal, and the
// file goes. A file that cannot be read is kept aside under a name of its own, never overwritten.
#include <filesystem>
#include <optional>
#include <string>

#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* FISCAL_OUTBOX_FILE = "fiscal_outbox.json";

Result<std::filesystem::path> fiscal_outbox_path(AppHandle& app);

struct ImportedOutbox {
    // Set when the file could not be read and was kept aside: what the staff is told of it.
    std::optional<std::string> kept_aside;
};

// Moves what the file holds into the journal, which must be readable, then removes the file. A
// missing file changes nothing. When the journal cannot be written, the file stays for the next
// start, and the failure says why.
Result<ImportedOutbox> import_fiscal_outbox(AppHandle& app);

}  // namespace orlenta
