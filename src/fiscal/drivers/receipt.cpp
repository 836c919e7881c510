/*
 * Turns the JSON of a print job into typed records and supplies the checks and text forms a
 * printer driver needs from them. Each reader pairs JSON keys with members in a static table and
 * hands it to one shared routine, so a job is read from the outside in: job, payload, then its
 * lines and payment parts. The first failure at any depth ends the whole read and comes back as
 * the error. The remaining functions are independent of each other, keep no state and judge only
 * what they are given; reading a payload checks neither its VAT rates nor its payment sum, so a
 * caller has to ask for both.
 */
#include "fiscal/drivers/receipt.h"

#include <limits>

#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

namespace {

// Like jr::record, but a key given twice keeps its last value instead of being refused: the job
// list is parsed as a whole first, and in that form the last occurrence is the one that counts.
template <class T>
Result<T> read_record(const JsonValue& v, std::string_view name, const std::vector<jr::Field<T>>& fields,
                      std::size_t min_elements) {
    // Only this branch uses `min_elements`; for an object, the `required` flag of each field
    // decides what may be absent.
    if (!v.is_object()) return jr::record<T>(v, name, fields, min_elements);
    T out{};
    const auto& members = v.members();
    for (const auto& f : fields) {
        const JsonValue* last = nullptr;
        // Searching from the back makes the last duplicate win: {"amount":1,"amount":2} reads 2.
        // Keys that no field names are never looked at, so extra ones do no harm.
        for (auto it = members.rbegin(); it != members.rend(); ++it)
            if (it->first == f.key) {
                last = &it->second;
                break;
            }
        // An absent optional field keeps the value it has in `T{}`; an absent required one ends
        // the read.
        if (!last) {
            if (f.required) return fail(jr::missing_field(f.key));
            continue;
        }
        if (auto err = f.read(*last, out)) return fail(*err);
    }
    return out;
}

// Makes a reader for an array out of a reader for one element, so that nested lists fit into the
// field tables. The lambda holds the function pointer by value and can therefore live on in a
// static table. One bad element fails the whole list.
template <class R>
auto list_of(R (*reader)(const JsonValue&)) {
    return [reader](const JsonValue& v) -> Result<std::vector<typename R::value_type>> {
        if (!v.is_array()) return fail(jr::invalid_type(v, "a sequence"));
        std::vector<typename R::value_type> out;
        out.reserve(v.items().size());
        for (const auto& item : v.items()) {
            auto r = reader(item);
            if (!r) return fail(r.error());
            out.push_back(std::move(*r));
        }
        return out;
    };
}

// Decodes valid UTF-8 into code points (the callers pass texts made valid beforehand).
std::vector<std::pair<char32_t, std::string_view>> code_points(std::string_view s) {
    // The views point into `s`, so the text behind it must outlive the result; callers keep it in
    // a named local for that reason.
    std::vector<std::pair<char32_t, std::string_view>> out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = s[i];
        // The lead byte alone gives the length. For "ą", bytes C4 85: C4 is below E0, so two
        // bytes; C4 & 1F = 04, and (04 << 6) | 05 = 0x105.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < len && i + k < s.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
        out.emplace_back(cp, s.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace

Result<std::int64_t> read_json_integer(const JsonValue& v) {
    using K = JsonValue::Kind;
    if (v.kind() == K::Int) return v.as_int();
    if (v.kind() == K::UInt) {
        // Without this check the cast below would turn a value above the signed maximum into a
        // negative amount.
        if (v.as_uint() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return fail(jr::invalid_value(v, "i64"));
        return static_cast<std::int64_t>(v.as_uint());
    }
    return fail(jr::invalid_type(v, "i64"));
}

Result<Line> read_line(const JsonValue& v) {
    using jr::field;
    static const std::vector<jr::Field<Line>> fields = {
        field("name", &Line::name, jr::text),
        field("quantity", &Line::quantity, jr::text),
        field("unitGross", &Line::unitGross, read_json_integer),
        field("lineGross", &Line::lineGross, read_json_integer),
        field("vatRate", &Line::vatRate, jr::text),
    };
    return read_record<Line>(v, "Line", fields, fields.size());
}

Result<PaymentPart> read_payment_part(const JsonValue& v) {
    using jr::field;
    static const std::vector<jr::Field<PaymentPart>> fields = {
        field("method", &PaymentPart::method, jr::text),
        field("amount", &PaymentPart::amount, read_json_integer),
    };
    return read_record<PaymentPart>(v, "PaymentPart", fields, fields.size());
}

Result<Payload> read_payload(const JsonValue& v) {
    using jr::field;
    static const std::vector<jr::Field<Payload>> fields = {
        field("receiptId", &Payload::receiptId, jr::text),
        field("receiptNumber", &Payload::receiptNumber, jr::text),
        field("issueDate", &Payload::issueDate, jr::text),
        field("currency", &Payload::currency, jr::text, false),
        field("lines", &Payload::lines, list_of(read_line)),
        field("totalGross", &Payload::totalGross, read_json_integer),
        field("paymentMethod", &Payload::paymentMethod, jr::optional_text, false),
        field("payments", &Payload::payments, list_of(read_payment_part), false),
        field("cashier", &Payload::cashier, jr::optional_text, false),
        field("buyer", &Payload::buyer, jr::optional_text, false),
        field("buyerTaxId", &Payload::buyerTaxId, jr::optional_text, false),
        field("buyerTaxIdRequired", &Payload::buyerTaxIdRequired, jr::boolean, false),
    };
    // The 6 reaches as far as `totalGross`, the last required field, and counts the optional
    // `currency` before it. Moving or inserting fields up to there means changing it.
    return read_record<Payload>(v, "Payload", fields, 6);
}

Result<Job> read_job(const JsonValue& v) {
    using jr::field;
    static const std::vector<jr::Field<Job>> fields = {
        field("id", &Job::id, jr::text),
        field("status", &Job::status, jr::text),
        field("attempts", &Job::attempts, read_json_integer),
        field("payload", &Job::payload, read_payload),
    };
    return read_record<Job>(v, "Job", fields, fields.size());
}

std::string format_grosze(std::int64_t amount) {
    // The magnitude is taken unsigned so that the most negative amount has one too.
    const std::uint64_t abs = amount < 0 ? 0 - static_cast<std::uint64_t>(amount) : static_cast<std::uint64_t>(amount);
    const std::uint64_t cents = abs % 100;
    // The sign is written separately because the whole part may be zero: -5 gives abs 5, "0" and
    // "05", hence "-0.05".
    return (amount < 0 ? "-" : "") + std::to_string(abs / 100) + "." + (cents < 10 ? "0" : "") + std::to_string(cents);
}

Result<std::vector<std::pair<std::string, std::int64_t>>> split_payments(const Payload& p) {
    std::vector<std::pair<std::string, std::int64_t>> parts;
    if (p.payments.empty()) {
        // With no parts listed, the whole total becomes a single part, so callers always receive
        // at least one.
        parts.emplace_back(p.paymentMethod.value_or("cash"), p.totalGross);
        return parts;
    }
    std::int64_t sum = 0;
    bool bad = false;
    for (const auto& part : p.payments) {
        // Checked per part because a matching sum can hide it: 1500 and -500 add up to 1000. The
        // loop goes on so that the message shows the sum of all parts.
        if (part.amount < 1) bad = true;
        // A sum beyond the 64-bit range cannot match any total; it is refused like a mismatch,
        // with the sum shown as it wrapped.
        if (__builtin_add_overflow(sum, part.amount, &sum)) bad = true;
        parts.emplace_back(part.method, part.amount);
    }
    if (bad || sum != p.totalGross)
        return fail("Formy platnosci (" + format_grosze(sum) + ") nie zgadzaja sie z kwota paragonu (" +
                    format_grosze(p.totalGross) + ")");
    return parts;
}

Status check_vat_rates(const Payload& p) {
    static constexpr std::string_view known[] = {"23", "8", "5", "0", "zw", "np"};
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
        const auto& rate = p.lines[i].vatRate;
        bool ok = false;
        // The comparison is exact, so "23%" or "08" is refused.
        for (auto k : known) ok = ok || rate == k;
        if (!ok)
            return fail("Nieznana stawka VAT " + debug_quote(utf8_lossy(rate)) + " w pozycji " + std::to_string(i + 1) +
                        ". Dozwolone stawki: 23, 8, 5, 0, zw, np.");
    }
    return {};
}

// Control characters are dropped, not replaced, so "A\tB" becomes "AB". `max` counts code points,
// not bytes, so a multi-byte letter is never cut in half.
std::string sanitize_item_name(std::string_view name, std::size_t max) {
    std::string kept;
    const std::string valid = utf8_lossy(name);
    for (const auto& [cp, bytes] : code_points(valid))
        if (cp >= 32 && !(cp >= 127 && cp <= 159)) kept.append(bytes);
    // Trimming follows the filter, so blanks that stood behind a control character go too, and
    // precedes the cut, so leading blanks use up none of `max`.
    const std::string_view trimmed = trim_unicode(kept);
    if (trimmed.empty()) return "Pozycja";
    std::string out;
    std::size_t n = 0;
    for (const auto& [cp, bytes] : code_points(trimmed)) {
        if (n++ == max) break;
        out.append(bytes);
    }
    return out;
}

// Each code point yields exactly one ASCII byte, so a name limited to a number of characters keeps
// that length in bytes: "Żółć/1" becomes "Zolc 1".
std::string transliterate_for_printer(std::string_view text) {
    std::string out;
    const std::string valid = utf8_lossy(text);
    for (const auto& [cp, bytes] : code_points(valid)) {
        switch (cp) {
            case U'ą': out += 'a'; break;
            case U'ć': out += 'c'; break;
            case U'ę': out += 'e'; break;
            case U'ł': out += 'l'; break;
            case U'ń': out += 'n'; break;
            case U'ó': out += 'o'; break;
            case U'ś': out += 's'; break;
            case U'ź': case U'ż': out += 'z'; break;
            case U'Ą': out += 'A'; break;
            case U'Ć': out += 'C'; break;
            case U'Ę': out += 'E'; break;
            case U'Ł': out += 'L'; break;
            case U'Ń': out += 'N'; break;
            case U'Ó': out += 'O'; break;
            case U'Ś': out += 'S'; break;
            case U'Ź': case U'Ż': out += 'Z'; break;
            case U'\n': case U'\r': case U'/': case U'\\': out += ' '; break;
            default: out += cp < 128 ? static_cast<char>(cp) : '?';
        }
    }
    return out;
}

// Checks the form only and converts nothing. "5.", ".5" and "-1.5e3" pass; "", ".", "1e", "1,5"
// and " 1" do not.
bool plain_decimal(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    // Counts digits on both sides of the point together, so either side may be empty but not both.
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp;
        if (exp == 0) return false;
    }
    // Anything left over, even a trailing blank, makes the text no number.
    return i == s.size();
}

}  // namespace orlenta
