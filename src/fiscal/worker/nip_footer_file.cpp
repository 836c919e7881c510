#include "fiscal/worker/nip_footer_file.h"

#include <algorithm>
#include <map>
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

// The printers on record, and what the counter of one left with a NIP read then.
struct Footers {
    std::vector<std::string> printers;
    std::map<std::string, std::string> left_with;
};

// A missing file names none.
Result<Footers> read_footers(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec))) return Footers{};
    auto text = read_file_bounded(path, FOOTER_FILE_LIMIT);
    if (!text) return fail(text.error());
    auto value = parse_json(*text);
    if (!value) return fail(value.error());
    const JsonValue* list = value->is_object() ? value->find("nip_footer") : nullptr;
    if (!list) return fail(jr::missing_field("nip_footer"));
    auto printers = jr::text_list(*list);
    if (!printers) return fail(printers.error());
    Footers out{std::move(*printers), {}};
    // Written by this version only; any other form of it keeps no reading.
    if (const JsonValue* left = value->find("left_with"); left && left->is_object())
        for (const auto& [key, reading] : left->members())
            if (reading.is_string() && std::count(out.printers.begin(), out.printers.end(), key))
                out.left_with[key] = reading.as_string();
    return out;
}

// A fault of the file, named for the person who reads it.
std::string file_fault(const std::string& cause) {
    std::string text = FISCAL_FOOTER_FILE;
    text += ": ";
    text += cause;
    return text;
}

Status write_footers(const std::filesystem::path& path, const Footers& footers) {
    nlohmann::ordered_json doc;
    doc["nip_footer"] = footers.printers;
    if (!footers.left_with.empty()) doc["left_with"] = footers.left_with;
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
        auto footers = read_footers(*path);
        if (!footers) return fail(footers.error());
        // A NIP on record may be in the footer of whichever printer a receipt goes to now: the
        // printer that took it may be reached under another name (a USB adapter in another socket,
        // a /dev/serial/by-id link), and another printer under its name.
        return !footers->printers.empty();
    }

    Result<bool> note_nip() override {
        std::lock_guard lock(FILE_LOCK());
        auto path = footer_path(app_);
        if (!path) return fail(path.error());
        auto footers = read_footers(*path);
        if (!footers) return fail(file_fault(footers.error()));
        if (std::count(footers->printers.begin(), footers->printers.end(), key_)) {
            // A second NIP behind the path: the reading the first left the path with no longer
            // tells that no NIP is left there.
            if (footers->left_with.erase(key_) > 0)
                if (auto written = write_footers(*path, *footers); !written) return fail(written.error());
            return false;
        }
        footers->printers.push_back(key_);
        if (auto written = write_footers(*path, *footers); !written) return fail(written.error());
        return true;
    }

    Status forget_nip() override {
        std::lock_guard lock(FILE_LOCK());
        auto path = footer_path(app_);
        if (!path) return fail(path.error());
        auto footers = read_footers(*path);
        // Unreadable, the file counts as naming every printer: each one's footer is replaced before
        // its next receipt. Written anew, it would forget the printers it named.
        if (!footers || std::erase(footers->printers, key_) == 0) return {};
        footers->left_with.erase(key_);
        return write_footers(*path, *footers);
    }

    void note_left_with(const std::string& reading) override {
        std::lock_guard lock(FILE_LOCK());
        auto path = footer_path(app_);
        if (!path) return;
        auto footers = read_footers(*path);
        if (!footers || !std::count(footers->printers.begin(), footers->printers.end(), key_)) return;
        footers->left_with[key_] = reading;
        (void)write_footers(*path, *footers);
    }

    void forget_nip_of(const std::string& reading) override {
        std::lock_guard lock(FILE_LOCK());
        auto path = footer_path(app_);
        if (!path) return;
        auto footers = read_footers(*path);
        if (!footers) return;
        const auto left = footers->left_with.find(key_);
        if (left == footers->left_with.end() || left->second != reading) return;
        footers->left_with.erase(left);
        std::erase(footers->printers, key_);
        (void)write_footers(*path, *footers);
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
