#pragma once
// fiscal_outbox.json, where earlier versions of the program kept the outcomes the service had not
// taken, the given-up results and the print under way. The print journal is the one record now:
// at start what the file holds and the journal does not know yet goes into the journal, and the
// file goes. A file that cannot be read may hold a print under way: printing waits until a person
// has looked, and only then is the file kept aside under a name of its own, never overwritten.
#include <filesystem>
#include <optional>
#include <string>

#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

inline constexpr const char* FISCAL_OUTBOX_FILE = "fiscal_outbox.json";
// The warning that stands while the file cannot be read; dismissing it keeps the file aside.
inline constexpr const char* OUTBOX_DAMAGED_WARNING = "outbox-damaged";

Result<std::filesystem::path> fiscal_outbox_path(AppHandle& app);

struct ImportedOutbox {
    // Set when the file cannot be read: what the staff is told of it. Nothing prints meanwhile.
    std::optional<std::string> unreadable;
};

// Moves what the file holds into the journal, which must be readable, then removes the file. A
// missing file changes nothing. When the journal cannot be written, the file stays for the next
// start, and the failure says why.
Result<ImportedOutbox> import_fiscal_outbox(AppHandle& app);

// A person has looked at what an unreadable file may have held: it is kept aside, whole, under a
// name of its own.
Status set_aside_fiscal_outbox(AppHandle& app);

}  // namespace orlenta
