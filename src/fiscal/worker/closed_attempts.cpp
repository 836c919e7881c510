/*
 * Holds the attempts that are over as count ranges per process prefix, with a plain set for names
 * of another form. close, close_counts and join put their counts in through add_range, which keeps
 * the ranges sorted and apart, so that one set has one text; equality and the sum rest on that. A
 * large set is cut up by pieces, and to_json writes a set with its sum. from_json goes the other
 * way: it rebuilds the set from the text, then takes the sum again over what it rebuilt.
 */
#include "fiscal/worker/closed_attempts.h"

#include <algorithm>
#include <charconv>
#include <cinttypes>
#include <cstdio>

#include "fiscal/worker/job_fate.h"
#include "fiscal/worker/journal_note.h"

namespace orlenta {

namespace {

constexpr std::size_t PREFIX_DIGITS = 16;
constexpr std::size_t NAME_LIMIT = 256;
// What one line's set may hold: the pieces are half a line long at most.
constexpr std::size_t TEXT_LIMIT = 64u << 10;

bool is_hex_prefix(std::string_view s) {
    return s.size() == PREFIX_DIGITS &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// A count as the program writes it: digits, no sign, no leading zero.
std::optional<std::uint64_t> count_of(std::string_view s) {
    // Nineteen digits at most: the largest such count, 9999999999999999999, fits in 64 bits with
    // room for the + 1 done on counts elsewhere. Zero is refused with the leading zeros, so counts
    // begin at 1.
    if (s.empty() || s.size() > 19 || s.front() == '0') return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    // from_chars stops at the first character that is no digit, so the end must be checked too:
    // "12x" would otherwise read as 12.
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
}

std::string ranges_text(const std::map<std::uint64_t, std::uint64_t>& ranges) {
    std::string text;
    for (const auto& [first, last] : ranges) {
        if (!text.empty()) text += ',';
        text += std::to_string(first);
        if (last != first) text += '-' + std::to_string(last);
    }
    return text;
}

// Ranges as ranges_text writes them: ascending, apart, none empty.
std::optional<std::map<std::uint64_t, std::uint64_t>> read_ranges(std::string_view text) {
    std::map<std::uint64_t, std::uint64_t> out;
    std::optional<std::uint64_t> after;
    while (!text.empty()) {
        const std::size_t comma = text.find(',');
        const std::string_view one = text.substr(0, comma);
        const std::size_t dash = one.find('-');
        const auto first = count_of(one.substr(0, dash));
        const auto last = dash == std::string_view::npos ? first : count_of(one.substr(dash + 1));
        // The next range must leave a gap after the last one, as add_range would have joined them:
        // "1-5,7" reads as two ranges, while "1-5,6" is refused because 6 <= 5 + 1.
        if (!first || !last || *last < *first || (after && *first <= *after + 1)) return std::nullopt;
        out.emplace(*first, *last);
        after = *last;
        if (comma == std::string_view::npos) return out;
        text.remove_prefix(comma + 1);
        // A comma with nothing after it is refused here. A text that is empty from the start skips
        // the loop and is refused as well, so no prefix may stand without a range.
        if (text.empty()) return std::nullopt;
    }
    return std::nullopt;
}

std::string hex(std::uint64_t v) {
    char text[17];
    std::snprintf(text, sizeof text, "%016" PRIx64, v);
    return text;
}

void add_range(std::map<std::uint64_t, std::uint64_t>& ranges, std::uint64_t first, std::uint64_t last) {
    // Joined with every range it touches or overlaps, so that the set has one way of being written.
    auto it = ranges.upper_bound(first);
    // Ranges are kept apart, so of those starting at or before `first` only the nearest can touch
    // the new one. With 1-3 and 7-9 on record, adding 4-6 takes in 1-3 here (3 + 1 >= 4) and goes
    // on as 1-6.
    if (it != ranges.begin()) {
        auto before = std::prev(it);
        if (before->second + 1 >= first) {
            first = before->first;
            last = std::max(last, before->second);
            it = ranges.erase(before);
        }
    }
    // Later ranges may be swallowed in any number, and each can push `last` further. In the same
    // example 7 <= 6 + 1 takes in 7-9, and one range 1-9 is left.
    while (it != ranges.end() && it->first <= last + 1) {
        last = std::max(last, it->second);
        it = ranges.erase(it);
    }
    ranges.emplace(first, last);
}

}  // namespace

std::optional<std::pair<std::string, std::uint64_t>> ClosedAttempts::split_name(std::string_view attempt) {
    // The shortest name of this form has 18 characters: the prefix, a dash and one digit. The size
    // test comes first, so that the index after it stays within the text.
    if (attempt.size() < PREFIX_DIGITS + 2 || attempt[PREFIX_DIGITS] != '-') return std::nullopt;
    const std::string_view prefix = attempt.substr(0, PREFIX_DIGITS);
    if (!is_hex_prefix(prefix)) return std::nullopt;
    const auto count = count_of(attempt.substr(PREFIX_DIGITS + 1));
    if (!count) return std::nullopt;
    return std::pair{std::string(prefix), *count};
}

bool ClosedAttempts::closes(std::string_view attempt) const {
    if (auto split = split_name(attempt)) {
        auto p = ranges_.find(split->first);
        if (p == ranges_.end()) return false;
        // The only range that can hold the count is the last one starting at or below it. With 1-5
        // and 7, count 6 finds 7 as the next range and 1-5 before it; 5 >= 6 fails, so the attempt
        // is open.
        auto it = p->second.upper_bound(split->second);
        return it != p->second.begin() && std::prev(it)->second >= split->second;
    }
    return names_.count(std::string(attempt)) > 0;
}

void ClosedAttempts::close(const std::string& attempt) {
    if (attempt.empty() || attempt == NOT_BEGUN_ATTEMPT || attempt == UNNAMED_ATTEMPT) return;
    // Longer than any name the program gives: it stays open rather than make a line too long.
    if (attempt.size() > NAME_LIMIT) return;
    if (auto split = split_name(attempt)) {
        add_range(ranges_[split->first], split->second, split->second);
        return;
    }
    names_.insert(attempt);
}

void ClosedAttempts::close_counts(const std::string& prefix, std::uint64_t highest, const std::set<std::uint64_t>& kept) {
    if (!is_hex_prefix(prefix)) return;
    std::uint64_t from = 1;
    // The set gives the kept counts in ascending order, and each gap between them is closed in
    // turn. With `highest` 9 and 3, 4 and 7 kept, this closes 1-2 and 5-6, and the line after the
    // loop closes 8-9.
    for (std::uint64_t k : kept) {
        if (k > highest) break;
        // Entered only with a gap to close: it keeps k - 1 from falling below `from`, and keeps
        // ranges_[prefix] from making an entry with no range, whose empty text read_ranges would
        // refuse.
        if (k > from) add_range(ranges_[prefix], from, k - 1);
        from = std::max(from, k + 1);
    }
    if (from <= highest) add_range(ranges_[prefix], from, highest);
}

bool ClosedAttempts::join(const ClosedAttempts& other) {
    // Merging can lower the number of ranges as well as raise it, so sizes would not tell whether
    // anything was added; the whole set is compared with a copy taken before.
    const ClosedAttempts before = *this;
    for (const auto& [prefix, ranges] : other.ranges_)
        for (const auto& [first, last] : ranges) add_range(ranges_[prefix], first, last);
    names_.insert(other.names_.begin(), other.names_.end());
    return !(*this == before);
}

std::vector<ClosedAttempts> ClosedAttempts::pieces(std::size_t bytes) const {
    // Starts with one piece, so an empty set still gives one empty piece and out.back() is valid
    // throughout.
    std::vector<ClosedAttempts> out(1);
    std::size_t size = 0;
    auto room_for = [&](std::size_t more) {
        // The test on `size` gives an item longer than `bytes` a piece of its own instead of
        // leaving an empty piece before it.
        if (size > 0 && size + more > bytes) {
            out.emplace_back();
            size = 0;
        }
        size += more;
    };
    for (const auto& [prefix, ranges] : ranges_) {
        for (const auto& [first, last] : ranges) {
            // Each range is charged with its prefix even when the piece already has that prefix,
            // so the estimate errs on the high side. A range costs 16 + 44 = 60: with `bytes` at
            // 100 the second one opens a new piece.
            room_for(prefix.size() + 44);
            out.back().ranges_[prefix].emplace(first, last);
        }
    }
    for (const auto& name : names_) {
        room_for(name.size() + 4);
        out.back().names_.insert(name);
    }
    return out;
}

nlohmann::ordered_json ClosedAttempts::body() const {
    nlohmann::ordered_json j;
    j["ranges"] = nlohmann::ordered_json::object();
    // The map and the sets iterate in sorted order, so equal sets give equal text. The sum is
    // taken over this text: a change to its keys, their order or the way ranges are written makes
    // sums already on record differ.
    for (const auto& [prefix, ranges] : ranges_) j["ranges"][prefix] = ranges_text(ranges);
    j["names"] = nlohmann::ordered_json::array();
    for (const auto& name : names_) j["names"].push_back(name);
    return j;
}

nlohmann::ordered_json ClosedAttempts::to_json() const {
    nlohmann::ordered_json j = body();
    // The sum is taken before "sum" is added, over the compact dump. The replace handler keeps
    // dump from throwing on bytes that are not UTF-8; from_json must dump with the same arguments.
    j["sum"] = hex(journal_internal::line_sum(j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
    return j;
}

Result<ClosedAttempts> ClosedAttempts::from_json(const JsonValue& v) {
    const auto refused = fail(std::string("zamkniete proby wydruku nie sa takie, jakie program zapisal"));
    if (!v.is_object()) return refused;
    const JsonValue* ranges = v.find("ranges");
    const JsonValue* names = v.find("names");
    const JsonValue* sum = v.find("sum");
    if (!ranges || !ranges->is_object() || !names || !names->is_array() || !sum || !sum->is_string()) return refused;
    // No longer than the pieces the program writes: a planted giant is refused before it is held.
    std::size_t budget = TEXT_LIMIT;
    // Compares before it subtracts, so the unsigned budget cannot wrap. A prefix with "1-5,7"
    // costs 16 + 5 = 21 and leaves 65515 of 65536.
    auto spend = [&](std::size_t n) { return n <= budget && (budget -= n, true); };
    ClosedAttempts out;
    for (const auto& [prefix, text] : ranges->members()) {
        if (!is_hex_prefix(prefix) || !text.is_string() || out.ranges_.count(prefix)) return refused;
        if (!spend(prefix.size() + text.as_string().size())) return refused;
        auto read = read_ranges(text.as_string());
        if (!read) return refused;
        out.ranges_[prefix] = std::move(*read);
    }
    for (const auto& name : names->items()) {
        if (!name.is_string() || name.as_string().empty() || !spend(name.as_string().size())) return refused;
        out.names_.insert(name.as_string());
    }
    // Taken over the rebuilt set, not over the text received, so spacing and the order of keys in
    // the line do not matter, while a changed count or name does.
    if (hex(journal_internal::line_sum(out.body().dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace))) !=
        sum->as_string())
        return refused;
    return out;
}

}  // namespace orlenta
