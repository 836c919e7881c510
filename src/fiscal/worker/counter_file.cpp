/*
 * Keeps what is known of each printer's counter as a list in one JSON file, ordered by last store.
 * load looks up the entry of its own printer; store reads the whole list, moves its printer to the
 * end, drops the oldest beyond the limit and writes the file whole. Both read the file afresh each
 * time and hold one lock shared by every record. Failures are not reported: load answers nothing
 * and store leaves without a word.
 */
#include "fiscal/worker/counter_file.h"

#include <mutex>
#include <vector>

#include "cloud/stored.h"
#include "util/file_io.h"
#include "util/json_read.h"

namespace orlenta {

namespace {

constexpr std::size_t COUNTERS_FILE_LIMIT = 64 * 1024;
// Printers on record at most; the one used longest ago goes first.
constexpr std::size_t COUNTERS_KEPT = 16;

// One item of the list. `trust` stays as text, so store writes back other printers' entries as
// they were read, even with a trust name this code does not know.
struct Entry {
    std::string printer;
    std::string field;
    std::string trust;
    std::string last;
};

// Writers read, change and write the file whole under this lock.
std::mutex& FILE_LOCK() {
    // One mutex for all records, whatever their printer, since they share the file: two stores
    // that read the same list would otherwise each write it without the other's change.
    static std::mutex m;
    return m;
}

// The names are the file's format and must match those in trust_of; a name changed on one side
// only would read back as Unknown.
const char* trust_name(CounterTrust t) {
    switch (t) {
        case CounterTrust::Counts: return "counts";
        case CounterTrust::NotACounter: return "not-a-counter";
        case CounterTrust::Unknown: break;
    }
    return "unknown";
}

CounterTrust trust_of(const std::string& name) {
    if (name == "counts") return CounterTrust::Counts;
    if (name == "not-a-counter") return CounterTrust::NotACounter;
    return CounterTrust::Unknown;
}

// The printers on record, most recently used last; nothing for a missing or unreadable file.
std::vector<Entry> read_entries(const std::filesystem::path& path) {
    auto text = read_file_bounded(path, COUNTERS_FILE_LIMIT);
    if (!text) return {};
    auto value = parse_json(*text);
    const JsonValue* list = value && value->is_object() ? value->find("counters") : nullptr;
    if (!list || !list->is_array()) return {};
    std::vector<Entry> out;
    for (const auto& item : list->items()) {
        auto entry = jr::record<Entry>(item, "Counter",
                                       {jr::field("printer", &Entry::printer, jr::text),
                                        jr::field("field", &Entry::field, jr::text),
                                        jr::field("trust", &Entry::trust, jr::text),
                                        jr::field("last", &Entry::last, jr::text)});
        // An item the reader refuses is passed over and the others still count. It is not carried
        // along, so the next store writes the file without it.
        if (entry) out.push_back(std::move(*entry));
    }
    return out;
}

// Holds the application by reference, so the handle must outlive the record, shared pointer
// included.
class FileRecord final : public CounterRecord {
public:
    FileRecord(AppHandle& app, std::string key) : app_(app), key_(std::move(key)) {}

    std::optional<CounterKnowledge> load() override {
        std::lock_guard lock(FILE_LOCK());
        auto path = config_file(app_, FISCAL_COUNTERS_FILE);
        if (!path) return std::nullopt;
        for (const auto& e : read_entries(*path))
            if (e.printer == key_) return CounterKnowledge{e.field, trust_of(e.trust), e.last};
        return std::nullopt;
    }

    void store(const CounterKnowledge& k) override {
        std::lock_guard lock(FILE_LOCK());
        auto path = config_file(app_, FISCAL_COUNTERS_FILE);
        if (!path) return;
        std::vector<Entry> entries = read_entries(*path);
        // Removing the old entry before adding the new one leaves one entry per printer, which
        // lets load stop at the first match, and makes the end of the list the most recent.
        std::erase_if(entries, [&](const Entry& e) { return e.printer == key_; });
        entries.push_back({key_, k.field, trust_name(k.trust), k.last});
        // Drops from the front: with 17 entries the first one goes. The size test is needed, as
        // with fewer than 16 the end of the erased range would lie before the list's beginning.
        if (entries.size() > COUNTERS_KEPT) entries.erase(entries.begin(), entries.end() - COUNTERS_KEPT);
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& e : entries)
            list.push_back({{"printer", e.printer}, {"field", e.field}, {"trust", e.trust}, {"last", e.last}});
        nlohmann::ordered_json doc;
        doc["counters"] = std::move(list);
        (void)write_file_whole(*path, doc.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace), 0600);
    }

private:
    AppHandle& app_;
    std::string key_;
};

}  // namespace

std::shared_ptr<CounterRecord> counter_file_record(AppHandle& app, std::string printer_key) {
    return std::make_shared<FileRecord>(app, std::move(printer_key));
}

}  // namespace orlenta
