#include "extract_clinical/detail_groups.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "extract/row_pipeline.h"
#include "util/file_io.h"
#include "util/json_text.h"
#include "util/unique_fd.h"

namespace orlenta {

// The file holds one record per item, appended in the order of the adds:
//   previous item of the same key (its offset + 1, 0 for none): 8 bytes
//   key length, text length: 4 bytes each
//   key, item text
// Each key's items form a chain from its last item back to its first. Memory holds an open
// addressing table of 8-byte slots, one per key: the top 24 bits of the key's hash and the
// offset + 1 of its last item. The key itself is compared on the file.
struct DetailGroups::Store {
    static constexpr std::size_t HEADER = 16;
    static constexpr std::size_t PENDING = 64 * 1024;  // appends are written out in pieces this size
    static constexpr std::size_t WINDOW = 8192;        // reads fetch at least this much
    static constexpr int FP_BITS = 24;
    static constexpr std::uint64_t OFFSET_MASK = (std::uint64_t{1} << (64 - FP_BITS)) - 1;

    std::filesystem::path folder;
    UniqueFd fd;
    std::uint64_t flushed = 0;  // bytes in the file; the rest of the records wait in `pending`
    std::string pending;
    std::string window;  // a copy of the file's bytes from window_at
    std::string text;    // the item being added
    std::uint64_t window_at = 0;
    std::vector<std::uint64_t> slots;
    int bits = 0;  // slots.size() == 1 << bits
    std::size_t used = 0;

    static std::uint64_t hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
    static std::uint64_t fingerprint(std::uint64_t h) { return h >> (64 - FP_BITS); }
    std::size_t home(std::uint64_t h) const { return bits == 0 ? 0 : static_cast<std::size_t>(h >> (64 - bits)); }

    Status open_file() {
        const std::filesystem::path dir = folder.empty() ? std::filesystem::temp_directory_path() : folder;
        fd.reset(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
        if (!fd.is_open() && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
            // A file system without unnamed files: a fresh name (never an existing file or
            // link), removed at once.
            std::string name = (dir / ".detail-items-XXXXXX").string();
            fd.reset(::mkostemp(name.data(), O_CLOEXEC));
            if (fd.is_open()) ::unlink(name.c_str());
        }
        if (!fd.is_open()) return fail("Nie moge utworzyc pliku tymczasowego: " + os_error_text(errno));
        pending.reserve(PENDING);
        return {};
    }

    // Only reads go by offset, so the file's own position is always `flushed`.
    Status write_out() {
        if (const int err = write_all_fd(fd.get(), pending)) return fail(os_error_text(err));
        flushed += pending.size();
        pending.clear();
        return {};
    }

    // `len` bytes of the records from `at`; valid until the next read or append.
    Result<std::string_view> bytes(std::uint64_t at, std::size_t len) {
        if (at >= flushed) {
            const std::size_t from = static_cast<std::size_t>(at - flushed);
            if (from > pending.size() || len > pending.size() - from) return fail("the items' file is damaged");
            return std::string_view(pending).substr(from, len);
        }
        if (at >= window_at && at - window_at <= window.size() && len <= window.size() - (at - window_at))
            return std::string_view(window).substr(static_cast<std::size_t>(at - window_at), len);
        // A key's items are read from its last back to its first, and a master's items mostly
        // lie side by side: the window reaches back as far as it reaches forward.
        const std::size_t back = static_cast<std::size_t>(std::min<std::uint64_t>(at, WINDOW / 2));
        window.resize(std::max(back + len, WINDOW));
        window_at = at - back;
        std::size_t got = 0;
        while (got < back + len) {
            const ssize_t n =
                ::pread(fd.get(), window.data() + got, window.size() - got, static_cast<off_t>(window_at + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                const int err = n < 0 ? errno : 0;
                window.clear();
                return fail(err ? os_error_text(err) : std::string("the items' file is damaged"));
            }
            got += static_cast<std::size_t>(n);
        }
        window.resize(got);
        return std::string_view(window).substr(back, len);
    }

    struct Header {
        std::uint64_t prev;
        std::uint32_t key_len, text_len;
    };

    Result<Header> header(std::uint64_t at) {
        auto b = bytes(at, HEADER);
        if (!b) return fail(std::move(b.error()));
        Header h;
        std::memcpy(&h.prev, b->data(), 8);
        std::memcpy(&h.key_len, b->data() + 8, 4);
        std::memcpy(&h.text_len, b->data() + 12, 4);
        return h;
    }

    // Whether the record at the offset is one of the key's.
    Result<bool> has_key(std::uint64_t at, std::string_view key) {
        auto h = header(at);
        if (!h) return fail(std::move(h.error()));
        if (h->key_len != key.size()) return false;
        auto k = bytes(at + HEADER, key.size());
        if (!k) return fail(std::move(k.error()));
        return *k == key;
    }

    // The slot of the key, or of the empty place where it would go.
    Result<std::size_t> find(std::string_view key, std::uint64_t h) {
        const std::uint64_t fp = fingerprint(h);
        const std::size_t mask = slots.size() - 1;
        for (std::size_t i = home(h);; i = (i + 1) & mask) {
            const std::uint64_t s = slots[i];
            if (s == 0) return i;
            if ((s >> (64 - FP_BITS)) != fp) continue;
            auto same = has_key((s & OFFSET_MASK) - 1, key);
            if (!same) return fail(std::move(same.error()));
            if (*same) return i;
        }
    }

    // Doubles the table. Up to 2^24 slots a key's place follows from its fingerprint; beyond,
    // the key is read back from the file.
    Status grow() {
        std::vector<std::uint64_t> old = std::move(slots);
        bits = bits == 0 ? 10 : bits + 1;
        slots.assign(std::size_t{1} << bits, 0);
        const std::size_t mask = slots.size() - 1;
        for (const std::uint64_t s : old) {
            if (s == 0) continue;
            std::size_t i;
            if (bits <= FP_BITS) {
                i = static_cast<std::size_t>((s >> (64 - FP_BITS)) >> (FP_BITS - bits));
            } else {
                auto h = header((s & OFFSET_MASK) - 1);
                if (!h) return fail(std::move(h.error()));
                auto k = bytes((s & OFFSET_MASK) - 1 + HEADER, h->key_len);
                if (!k) return fail(std::move(k.error()));
                i = home(hash(*k));
            }
            while (slots[i] != 0) i = (i + 1) & mask;
            slots[i] = s;
        }
        return {};
    }

    Status add(std::string_view key, std::string_view text) {
        if (!fd.is_open())
            if (auto st = open_file(); !st) return st;
        if ((used + 1) * 8 > slots.size() * 7)
            if (auto st = grow(); !st) return st;
        const std::uint64_t h = hash(key);
        auto slot = find(key, h);
        if (!slot) return fail(std::move(slot.error()));
        const std::uint64_t at = flushed + pending.size();
        if (at + 1 > OFFSET_MASK || key.size() > UINT32_MAX || text.size() > UINT32_MAX)
            return fail("the items' file is too large");
        const std::uint64_t prev = slots[*slot] & OFFSET_MASK;  // 0 for a new key
        const std::uint32_t key_len = static_cast<std::uint32_t>(key.size());
        const std::uint32_t text_len = static_cast<std::uint32_t>(text.size());
        char head[HEADER];
        std::memcpy(head, &prev, 8);
        std::memcpy(head + 8, &key_len, 4);
        std::memcpy(head + 12, &text_len, 4);
        pending.append(head, HEADER).append(key).append(text);
        if (prev == 0) ++used;
        slots[*slot] = (fingerprint(h) << (64 - FP_BITS)) | (at + 1);
        if (pending.size() >= PENDING) return write_out();
        return {};
    }

    Result<std::string> grouped(std::string_view key) {
        if (used == 0) return std::string("[]");
        auto slot = find(key, hash(key));
        if (!slot) return fail(std::move(slot.error()));
        std::vector<std::string> texts;  // last item first
        for (std::uint64_t link = slots[*slot] & OFFSET_MASK; link != 0;) {
            auto h = header(link - 1);
            if (!h) return fail(std::move(h.error()));
            auto t = bytes(link - 1 + HEADER + h->key_len, h->text_len);
            if (!t) return fail(std::move(t.error()));
            texts.emplace_back(*t);
            link = h->prev;
        }
        std::size_t size = 2 + texts.size();
        for (const auto& t : texts) size += t.size();
        std::string out;
        out.reserve(size);
        out += '[';
        for (auto it = texts.rbegin(); it != texts.rend(); ++it) {
            if (it != texts.rbegin()) out += ',';
            out += *it;
        }
        out += ']';
        return out;
    }
};

DetailGroups::DetailGroups(std::filesystem::path folder) : store_(std::make_unique<Store>()) {
    store_->folder = std::move(folder);
}
DetailGroups::~DetailGroups() = default;
DetailGroups::DetailGroups(DetailGroups&&) noexcept = default;
DetailGroups& DetailGroups::operator=(DetailGroups&&) noexcept = default;

Status DetailGroups::add(std::string_view key, const nlohmann::json& item) {
    std::string& text = store_->text;
    text.clear();
    append_json(text, item, nlohmann::json::error_handler_t::replace);
    return store_->add(key, text);
}

Result<std::string> DetailGroups::grouped_items(std::string_view key) const { return store_->grouped(key); }

Result<DetailGroups> load_detail_groups(DbConnection& conn, std::string_view sql, const DetailMapper& map,
                                        const std::filesystem::path& folder) {
    DetailGroups groups(folder);
    auto done = consume_rows(conn, sql, {}, [&](const DbRow& row) -> Status {
        auto detail = map(row);
        if (!detail) return fail(std::move(detail.error()));
        if (*detail && (*detail)->key) return groups.add(*(*detail)->key, (*detail)->item);
        return {};
    });
    if (!done) return fail(std::move(done.error()));
    return groups;
}

}  // namespace orlenta
