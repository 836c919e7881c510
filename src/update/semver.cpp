/*
 * Reads version texts strictly and puts them in order. parse_semver cuts the text at "+" and "-",
 * hands the three core parts to number and the rest to identifiers, and returns the first
 * failure's reason. The comparison works on the stored identifier texts, so numeric identifiers of
 * any length are accepted and ordered without being converted to integers.
 */
#include "update/semver.h"

#include <algorithm>

namespace orlenta {

namespace {

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool identifier_chars(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-';
    });
}

// "0" passes but "01" does not, and an empty part, as in "1..3", fails the digit test. The bound
// is checked before each multiplication, so a value above UINT64_MAX is refused instead of
// wrapping.
Result<std::uint64_t> number(std::string_view s, std::string_view what) {
    if (!all_digits(s)) return fail("invalid " + std::string(what) + " number in version");
    if (s.size() > 1 && s[0] == '0') return fail("invalid leading zero in " + std::string(what) + " version number");
    std::uint64_t v = 0;
    for (char c : s) {
        const std::uint64_t d = static_cast<std::uint64_t>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return fail("value of " + std::string(what) + " version number exceeds u64::MAX");
        v = v * 10 + d;
    }
    return v;
}

// Empty segments are refused, including the one after a trailing dot: in "rc." the last substr
// starts at the end and is empty. The leading-zero rule applies to pre-releases only, so "rc.01"
// fails while build "001" passes.
Result<std::vector<std::string>> identifiers(std::string_view s, bool numeric_without_leading_zero,
                                             std::string_view what) {
    std::vector<std::string> out;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = s.find('.', start);
        const std::string_view id = s.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (id.empty()) return fail("empty identifier segment in " + std::string(what));
        if (!identifier_chars(id)) return fail("unexpected character in " + std::string(what));
        if (numeric_without_leading_zero && all_digits(id) && id.size() > 1 && id[0] == '0')
            return fail("invalid leading zero in " + std::string(what) + " identifier");
        out.emplace_back(id);
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return out;
}

// Numeric identifiers compare as numbers (of any length), and below alphanumeric ones.
std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
    const bool na = all_digits(a), nb = all_digits(b);
    if (na && nb) {
        // Leading zeros are stripped, then the longer number is the larger: "007" against "12"
        // becomes "7" against "12" and is less. An all-zero text strips to nothing, which the min
        // with the size allows for. Equal values fall back to the original length, so "7" sorts
        // before "07".
        const std::string_view ta = std::string_view(a).substr(std::min(a.find_first_not_of('0'), a.size()));
        const std::string_view tb = std::string_view(b).substr(std::min(b.find_first_not_of('0'), b.size()));
        if (ta.size() != tb.size()) return ta.size() <=> tb.size();
        if (auto c = ta.compare(tb); c != 0) return c <=> 0;
        return a.size() <=> b.size();
    }
    if (na != nb) return na ? std::strong_ordering::less : std::strong_ordering::greater;
    return a.compare(b) <=> 0;
}

// The first differing identifier decides; if one list is the start of the other, the shorter sorts
// first, as "rc" before "rc.1".
std::strong_ordering compare_list(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (auto c = compare_identifier(a[i], b[i]); c != 0) return c;
    return a.size() <=> b.size();
}

std::string joined(const std::vector<std::string>& ids) {
    std::string out;
    for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? "." : "") + ids[i];
    return out;
}

}  // namespace

// Gives 1.0.0-rc.1 < 1.0.0 < 1.0.0+5. Build metadata takes part in the order, and so in
// operator==: 1.0.0+2 is newer than 1.0.0+1, not equal to it.
std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
    if (auto c = major <=> o.major; c != 0) return c;
    if (auto c = minor <=> o.minor; c != 0) return c;
    if (auto c = patch <=> o.patch; c != 0) return c;
    if (pre.empty() != o.pre.empty()) return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
    if (auto c = compare_list(pre, o.pre); c != 0) return c;
    if (build.empty() != o.build.empty()) return build.empty() ? std::strong_ordering::less : std::strong_ordering::greater;
    return compare_list(build, o.build);
}

// For a parsed version this gives back exactly the text that was read, since leading zeros in the
// core are refused and identifiers are kept as written.
std::string SemVer::text() const {
    std::string out = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
    if (!pre.empty()) out += "-" + joined(pre);
    if (!build.empty()) out += "+" + joined(build);
    return out;
}

Result<SemVer> parse_semver(std::string_view text) {
    if (text.empty()) return fail("empty string, expected a semver version");
    SemVer v;
    std::string_view core = text;
    std::string_view pre, build;
    // These flags keep "1.2.3-" apart from "1.2.3": the empty part after the dash still goes to
    // identifiers, which refuses it.
    bool has_pre = false, has_build = false;
    // "+" has to be cut off first, because build metadata may contain "-": in "1.2.3+a-b" the dash
    // belongs to the build and must not start a pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        build = core.substr(plus + 1);
        core = core.substr(0, plus);
        has_build = true;
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        pre = core.substr(dash + 1);
        core = core.substr(0, dash);
        has_pre = true;
    }
    const std::size_t d1 = core.find('.');
    const std::size_t d2 = d1 == std::string_view::npos ? d1 : core.find('.', d1 + 1);
    if (d1 == std::string_view::npos || d2 == std::string_view::npos || core.find('.', d2 + 1) != std::string_view::npos)
        return fail("unexpected end of input while parsing version, expected major.minor.patch");
    auto major = number(core.substr(0, d1), "major");
    if (!major) return fail(major.error());
    auto minor = number(core.substr(d1 + 1, d2 - d1 - 1), "minor");
    if (!minor) return fail(minor.error());
    auto patch = number(core.substr(d2 + 1), "patch");
    if (!patch) return fail(patch.error());
    v.major = *major;
    v.minor = *minor;
    v.patch = *patch;
    if (has_pre) {
        auto ids = identifiers(pre, true, "pre-release");
        if (!ids) return fail(ids.error());
        v.pre = std::move(*ids);
    }
    if (has_build) {
        auto ids = identifiers(build, false, "build metadata");
        if (!ids) return fail(ids.error());
        v.build = std::move(*ids);
    }
    return v;
}

Result<SemVer> parse_announced_version(std::string_view text) {
    while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
    return parse_semver(text);
}

}  // namespace orlenta
