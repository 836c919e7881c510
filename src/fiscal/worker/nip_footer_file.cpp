#include "fiscal/worker/nip_footer_file.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "cloud/stored.h"
#include "util/file_io.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

namespace {

constexpr std::size_t FOOTER_FILE_LIMIT = 1u << 20;

// Writers read, change and write the file whole under this lock.
std::mutex& FILE_LOCK() {
    static std::mutex m;
    return m;
}

Result<std::filesystem::path> footer_path(AppHandle& app) { return config_file(app, FISCAL_FOOTER_FILE); }

// The printers on record; a missing file names none.
Result<std::vector<std::string>> read_printers(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return std::vector<std::string>{};
    auto text = read_file_bounded(path, FOOTER_FILE_LIMIT);
    if (!text) return fail(text.error());
    auto value = parse_json(*text);
    if (!value) return fail(value.error());
    const JsonValue* list = value->is_object() ? value->find("nip_footer") : nullptr;
    if (!list) return fail(jr::missing_field("nip_footer"));
    return jr::text_list(*list);
}

// A fault of the file, named for the person who reads it.
std::string file_fault(const std::string& cause) {
    std::string text = FISCAL_FOOTER_FILE;
    text += ": ";
    text += cause;
    return text;
}

Status write_printers(const std::filesystem::path& path, const std::vector<std::string>& printers) {
    nlohmann::ordered_json doc;
    doc["nip_footer"] = printers;
    auto written = write_file_whole(path, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
    if (!written) return fail(file_fault(written.error()));
    return {};
}

class FileRecord final : public NipFooterRecord {
public:
    FileRecord(AppHandle& app, std::string key) : app_(app), key_(std::move(key)) {}

    Result<bool> may_hold_nip() override {
        std::lock_guard lock(FILE_LOCK());
        auto path = footer_path(app_);
        if (!path) return fail(path.error());
        auto printers = read_printers(*path);
        if (!printers) return fail(printers.error());
        // A NIP on record may be in the footer of whichever printer a receipt goes to now: the
        // printer that took it may be reached under another name (a USB adapter in another socket,
        // a /dev/serial/by-id link), and another printer under its name.
        return !printers->empty();
    }

    Result<bool> note_nip() override {
        std::lock_guard lock(FILE_LOCK());
        auto path = footer_path(app_);
        if (!path) return fail(path.error());
        auto printers = read_printers(*path);
        if (!printers) return fail(file_fault(printers.error()));
        if (std::find(printers->begin(), printers->end(), key_) != printers->end()) return false;
        printers->push_back(key_);
        if (auto written = write_printers(*path, *printers); !written) return fail(written.error());
        return true;
    }

    Status forget_nip() override {
        std::lock_guard lock(FILE_LOCK());
        auto path = footer_path(app_);
        if (!path) return fail(path.error());
        auto printers = read_printers(*path);
        // Unreadable, the file counts as naming every printer: each one's footer is replaced before
        // its next receipt. Written anew, it would forget the printers it named.
        if (!printers || std::erase(*printers, key_) == 0) return {};
        return write_printers(*path, *printers);
    }

private:
    AppHandle& app_;
    std::string key_;
};

}  // namespace

std::string printer_footer_key(const FiscalConfig& config, const std::string& opened_port) {
    if (config.connection == "network")
        return "tcp:" + std::string(trim_unicode(config.host)) + ":" + std::to_string(config.tcp_port);
    return "serial:" + opened_port;
}

std::shared_ptr<NipFooterRecord> nip_footer_file_record(AppHandle& app, std::string printer_key) {
    return std::make_shared<FileRecord>(app, std::move(printer_key));
}

}  // namespace orlenta
