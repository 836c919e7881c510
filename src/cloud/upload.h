#pragma once
// Sending an export package folder to the cloud service: an import package found again by the
// folder's own external id, the records of the five core files in numbered chunks, a resume
// record (upload.json) after every chunk, and completion with the export's high-water marks.
#include <array>
#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/upload_records.h"
#include "host/app_handle.h"
#include "http/http_client.h"
#include "util/result.h"

namespace orlenta {

struct UploadFile {
    std::string_view file;
    std::string_view entity;
};

// The files sent, in the order of sending.
inline constexpr std::array<UploadFile, 5> UPLOAD_FILES = {{{"lookups.ndjson", "lookup"},
                                                            {"customers.ndjson", "customer"},
                                                            {"price_items.ndjson", "price_item"},
                                                            {"animals.ndjson", "animal"},
                                                            {"visits.ndjson", "visit"}}};

// A chunk closes at this many records, or once its lines reach this many bytes.
inline constexpr std::size_t CHUNK_MAX_RECORDS = 200;
inline constexpr std::uint64_t CHUNK_MAX_BYTES = 1'200'000;
// A longer line is refused as unreadable: no export writes one, and a chunk must fit a request.
inline constexpr std::size_t UPLOAD_LINE_MAX_BYTES = 32u << 20;

inline constexpr std::string_view UPLOAD_BUSY = "Wysylanie tej paczki juz trwa. Poczekaj, az sie skonczy.";

// The resume record, upload.json in the package folder.
struct UploadState {
    std::string external_id;
    std::optional<std::string> package_id;
    std::map<std::string, std::uint64_t> done;  // entity -> chunks that need not be sent again
};

// Defaults for anything that is not exactly this record.
UploadState upload_state_from_text(std::string_view text);
std::string upload_state_to_text(const UploadState& state);
UploadState load_upload_state(const std::filesystem::path& dir);
// Written whole; a failure is ignored (the next run resends at most what this one sent since).
void save_upload_state(const std::filesystem::path& dir, const UploadState& state);

struct UploadResult {
    bool ok = true;
    std::string packageId;
    std::map<std::string, std::uint64_t> sent, created, updated, skipped;
    std::vector<std::string> notSupported;
    std::vector<std::string> errors;

    nlohmann::ordered_json to_json() const;
};

// Non-blank lines of a file; a line that cannot be read ends the count.
Result<std::uint64_t> count_lines(const std::filesystem::path& path);
std::uint64_t count_present_files(const std::filesystem::path& dir);
void emit_upload_progress(AppHandle& app, std::string_view entity, std::uint64_t done, std::uint64_t total,
                          std::uint64_t step, std::uint64_t steps, std::string_view phase);

struct UploadTarget {
    HttpClient& client;
    std::string base;
    std::string token;
    std::string package_id;
};

// Sends one chunk unless `seq` is below `start_done`; `records` is left empty.
Status upload_chunk(UploadTarget& target, const std::string& entity, std::uint64_t seq, ChunkRecords& records,
                    std::uint64_t start_done, UploadResult& result);

// The whole upload of one package folder.
Result<UploadResult> upload_package(AppHandle& app, const std::string& dir);

}  // namespace orlenta
