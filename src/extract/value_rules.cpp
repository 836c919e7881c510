/*
 * Holds the rules that turn database text into export values. The timestamp and flag rules start
 * from trim_opt, so null and blank input both come out as no value. The functions keep no state,
 * and none of them checks that a date or time is well formed.
 */
#include "extract/value_rules.h"

#include "util/text.h"

namespace orlenta {

OptText trim_opt(const OptText& text) {
    if (!text) return std::nullopt;
    const std::string_view t = trim_unicode(*text);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

OptText trim_timestamp(const OptText& text) {
    OptText t = trim_opt(text);
    if (!t) return std::nullopt;
    // Without a dot, find gives npos and substr keeps the whole text.
    const std::string_view cut = std::string_view(*t).substr(0, t->find('.'));
    return std::string(trim_unicode(cut));
}

OptText changed_at_text(const OptText& text) {
    OptText t = trim_timestamp(text);
    if (!t) return std::nullopt;
    // Only the first space changes; a text without one, such as a bare date, stays as it is.
    if (auto p = t->find(' '); p != std::string::npos) (*t)[p] = 'T';
    return t;
}

// The date is required, but a missing or blank time becomes midnight. A time of 09:05:00.0000 is
// joined as 09:05:00.
OptText join_date_time(const OptText& date, const OptText& time) {
    OptText d = trim_opt(date);
    if (!d) return std::nullopt;
    std::string time_part = "00:00:00";
    if (OptText t = trim_opt(time)) time_part = std::string(trim_unicode(std::string_view(*t).substr(0, t->find('.'))));
    return *d + "T" + time_part;
}

// Letter case is ignored, so "tak" gives true. An unknown word gives no value, which leaves the
// caller to choose a default.
std::optional<bool> parse_flag(const OptText& text) {
    OptText t = trim_opt(text);
    if (!t) return std::nullopt;
    std::string up = *t;
    for (char& c : up)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (up == "TAK" || up == "1" || up == "T" || up == "Y") return true;
    if (up == "NIE" || up == "0" || up == "F" || up == "N") return false;
    return std::nullopt;
}

std::string join_with_dash(const OptText& first, const OptText& second) {
    return first.value_or("") + "-" + second.value_or("");
}

// "Żaba 1" becomes "_aba_1". Different texts can give the same stem, and an empty text gives an
// empty one.
std::string safe_file_stem(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = text[i];
        const bool ascii_alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (ascii_alnum) {
            out += static_cast<char>(c);
            continue;
        }
        out += '_';
        // One mark for a whole character: skip its continuation bytes.
        if (c >= 0xC0)
            while (i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

// The folder part is dropped first, so the dot in "a.b/c" does not count and the result is "bin".
// A name ending in a dot also gives "bin".
std::string file_extension(std::string_view path) {
    const auto sep = path.find_last_of("/\\");
    const std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return "bin";
    return std::string(name.substr(dot + 1));
}

// Byte order matches time order only while the marks share one fixed-width form, year first.
void keep_max_mark(OptText& mark, OptText candidate) {
    if (!candidate) return;
    // std::string compares its bytes as unsigned, shorter prefix first.
    if (!mark || *candidate > *mark) mark = std::move(candidate);
}

}  // namespace orlenta
