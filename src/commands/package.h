#pragma once
// The package folder of an export: its entity files (extract/output_file.h), the progress event
// and the manifest.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "extract/output_file.h"
#include "host/app_handle.h"
#include "util/result.h"

namespace orlenta {

// Sends one "extract:progress" event; the run does not wait for the pages.
void emit_extract_progress(AppHandle& app, std::uint64_t step, std::uint64_t total, std::string_view entity,
                           std::string_view phase, std::optional<std::uint64_t> count);

using Counts = std::map<std::string, std::uint64_t>;
using Marks = std::map<std::string, std::optional<std::string>>;

// The text of manifest.json for the given moment (seconds since 1970, UTC).
std::string manifest_text(const Counts& counts, const Marks& marks, const std::string& mode, std::int64_t unix_seconds);

// The manifest's time stamp: YYYY-MM-DDTHH:MM:SSZ; a moment before 1970 counts as 1970.
std::string utc_timestamp(std::int64_t unix_seconds);

}  // namespace orlenta
