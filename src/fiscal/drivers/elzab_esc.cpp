/*
 * Prints cash receipts and reports the printer's state through ESC commands, acknowledgements and
 * fixed-length replies. The free functions parse and encode without touching the link; the
 * driver's methods do the exchanges and keep them as hex in trace_, which print_receipt and status
 * clear first. A receipt passes through three stages: the payload is checked alone, then the
 * printer's flags and VAT table are read and the line records built, and only then do the opening,
 * the records, the total and the end go out.
 */
#include "fiscal/drivers/elzab_esc.h"

#include <charconv>
#include <limits>

#include "util/text.h"

namespace orlenta {

namespace {

constexpr milliseconds kAckTimeout{10000};
constexpr milliseconds kReplyTimeout{3000};
// The largest value a four-byte record field can carry; print_receipt compares quantities and
// amounts with it before put_u32 narrows them.
constexpr std::int64_t kRecordMax = std::numeric_limits<std::uint32_t>::max();

// Appends four bytes, lowest first: 1234 is 0x04D2 and goes out as D2 04 00 00. The cast keeps
// only the low 32 bits, so the caller checks the range beforehand.
void put_u32(std::string& out, std::int64_t value) {
    const auto v = static_cast<std::uint32_t>(value);
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

// A sign at most at the front, then digits only: stricter than from_chars, which takes no "+".
bool signed_digits(std::string_view s) {
    std::size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    // An empty text or a lone sign holds no digits and is refused.
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

}  // namespace

std::string hex_text(std::string_view bytes) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // Bytes are taken as unsigned, since a negative char would index outside the digit table.
    for (unsigned char b : bytes) {
        if (!out.empty()) out += ' ';
        out += digits[b >> 4];
        out += digits[b & 0xF];
    }
    return out;
}

Result<ElzabVatTable> esc_parse_vat_table(std::string_view bytes) {
    // Seven rates of two bytes each: a shorter reply would make the loop read past its end, and
    // bytes after the fourteenth are ignored.
    if (bytes.size() < 14) return fail("Drukarka nie oddala stawek VAT.");
    ElzabVatTable rates{};
    // The high byte comes first here, unlike in put_u32: 08 FC gives 2300, which is 23 percent in
    // the hundredths esc_vat_code looks for.
    for (std::size_t i = 0; i < rates.size(); ++i)
        rates[i] = static_cast<std::uint16_t>((static_cast<unsigned char>(bytes[2 * i]) << 8) |
                                              static_cast<unsigned char>(bytes[2 * i + 1]));
    return rates;
}

// Joins the digits on both sides of the point and counts the decimals left after trailing zeros
// are cut: "1,50" gives 15 with 1 decimal, "2.000" gives 2 with 0.
Result<std::pair<std::int64_t, int>> esc_parse_quantity(std::string_view quantity) {
    const std::string received(quantity);
    std::string q(trim_unicode(quantity));
    for (char& c : q)
        if (c == ',') c = '.';
    const std::size_t point = q.find('.');
    const std::string whole = q.substr(0, point);
    std::string fraction = point == std::string::npos ? std::string() : q.substr(point + 1);
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    // The limit of four decimals applies after the zeros are cut, so "0.12500" passes as 125 with
    // 3 decimals.
    if (fraction.size() > 4 || (whole.empty() && fraction.empty()))
        return fail(fill_placeholder("Ilosc {} poza zakresem drukarki.", received));
    // Only the first point is removed: "1.2.3" becomes "12.3" here and fails the digit check.
    std::string joined = whole + fraction;
    if (!signed_digits(joined)) return fail(fill_placeholder("Nieczytelna ilosc: {}", received));
    if (joined[0] == '+') joined.erase(0, 1);
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(joined.data(), joined.data() + joined.size(), value);
    // The form is already settled, so what can still fail is a number too large for 64 bits.
    if (ec != std::errc{} || end != joined.data() + joined.size())
        return fail(fill_placeholder("Nieczytelna ilosc: {}", received));
    if (value < 1) return fail(fill_placeholder("Ilosc {} musi byc dodatnia.", received));
    return std::pair{value, static_cast<int>(fraction.size())};
}

// Looks up the rate in hundredths of a percent among those the printer reported: "8" searches for
// 800 and, if that stands second in the table, returns code 2. "zw" searches for the exempt mark
// instead.
Result<std::uint8_t> esc_vat_code(std::string_view rate, const ElzabVatTable& rates) {
    std::uint16_t wanted = kElzabExemptRate;
    if (rate != "zw") {
        std::string_view digits = rate;
        if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
        std::uint16_t percent = 0;
        const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), percent);
        if (digits.empty() || digits[0] == '-' || ec != std::errc{} || end != digits.data() + digits.size())
            return fail(fill_placeholder("Stawka {} nieobslugiwana przez drukarke.", rate));
        wanted = static_cast<std::uint16_t>(percent * 100u);
    }
    // The printer numbers its positions differently from the order it lists them in.
    static constexpr std::uint8_t codes[7] = {1, 2, 3, 4, 6, 7, 5};
    // The first match wins if a rate is listed twice. A match in the fifth position returns 6, one
    // in the seventh returns 5.
    for (std::size_t i = 0; i < rates.size(); ++i)
        if (rates[i] == wanted) return codes[i];
    return fail(fill_placeholder("Drukarka nie ma zaprogramowanej stawki {}%.", rate));
}

// Fits the name to the record's fixed-width field. Trimming comes before padding, so "Ab" becomes
// "Ab..." and 23 spaces, and an empty name becomes five dots and 23 spaces.
std::string esc_item_name(std::string_view name) {
    std::string text = transliterate_for_printer(sanitize_item_name(name, kElzabNameSize));
    for (char& c : text)
        if (static_cast<unsigned char>(c) < 32 || static_cast<unsigned char>(c) > 126) c = '?';
    const std::size_t first = text.find_first_not_of(' ');
    text = first == std::string::npos ? std::string() : text.substr(first, text.find_last_not_of(' ') - first + 1);
    // Transliteration runs after sanitize_item_name applied its limit, so the final text is
    // measured again.
    if (text.size() > kElzabNameSize) text.resize(kElzabNameSize);
    while (text.size() < 5) text += '.';
    text.resize(kElzabNameSize, ' ');
    return text;
}

// The order of the tests is the priority: with missing paper and an open document both flagged,
// the paper is reported. An empty result lets print_receipt go on and makes status report a ready
// printer.
std::string esc_status_text(std::uint8_t byte1, std::uint8_t byte2) {
    if (byte2 & 0x02) return "Brak papieru albo podniesiona glowica.";
    if (byte2 & 0x04) return "Awaria mechanizmu drukujacego.";
    if (byte1 & 0x08) return "Brak raportu dobowego za poprzedni dzien: drukarka nie wystawi paragonu.";
    if (byte1 & 0x02) return std::string(kElzabOpenDocumentText);
    if (byte2 & 0x40) return "Wydruk zatrzymany z braku papieru.";
    return {};
}

// The bytes are traced before the write, so a failed attempt shows in the trace too.
Status ElzabEscDriver::esc_send(std::string_view bytes) {
    trace_.push_back("> " + hex_text(bytes));
    return link_write_all(link_, bytes);
}

Status ElzabEscDriver::esc_wait_ack(milliseconds timeout) {
    // Cleared before the read, so that a timeout cannot pass for an earlier NAK.
    refused_ = false;
    auto byte = read_exact_within(link_, 1, timeout);
    if (!byte) return fail(byte.error());
    trace_.push_back("< " + hex_text(*byte));
    if ((*byte)[0] == kAck) return {};
    if ((*byte)[0] == kNak) {
        refused_ = true;
        return fail("Drukarka odrzucila rozkaz (NAK).");
    }
    return fail(fill_placeholder("Nieczytelna odpowiedz drukarki: {}", hex_text(*byte)));
}

Result<Bytes> ElzabEscDriver::esc_query(char command, std::size_t reply_length) {
    // Leftover input is dropped first; otherwise a stale byte could be taken for this command's
    // acknowledgement.
    purge_input(link_);
    if (auto w = esc_send(std::string{kEsc, command}); !w) return fail(w.error());
    if (auto a = esc_wait_ack(kAckTimeout); !a) return fail(a.error());
    auto reply = read_exact_within(link_, reply_length, kReplyTimeout);
    if (!reply) return fail(reply.error());
    trace_.push_back("< " + hex_text(*reply));
    // Callers index the reply directly, so a short one must end as an error here.
    if (reply->size() < reply_length) return fail(fill_placeholder("Za krotka odpowiedz drukarki: {}", hex_text(*reply)));
    return reply;
}

Result<std::pair<std::uint8_t, std::uint8_t>> ElzabEscDriver::esc_read_flags() {
    auto t = esc_query('T', 1);
    if (!t) return fail(t.error());
    auto u = esc_query('U', 1);
    if (!u) return fail(u.error());
    return std::pair{static_cast<std::uint8_t>((*t)[0]), static_cast<std::uint8_t>((*u)[0])};
}

Result<PrintedReceipt> ElzabEscDriver::print_receipt(const Payload& payload, const std::string&, bool) {
    trace_.clear();
    // Stays Plain for a refused end as well; only an end without a readable ACK or NAK changes it.
    failure_ = ReceiptFailure::Plain;
    auto parts = split_payments(payload);
    if (!parts) return fail(parts.error());
    if (parts->size() != 1 || (*parts)[0].first != "cash")
        return fail("W trybie ELZAB drukujemy tylko paragon gotowkowy. Karte i kilka form drukuje tryb THERMAL drukarki.");
    if (payload.buyerTaxIdRequired) return fail("W trybie ELZAB nie drukujemy NIP-u nabywcy. Wystaw fakture.");
    if (auto known = check_vat_rates(payload); !known) return fail(known.error());

    // What the payload alone decides is decided before the printer is asked anything: a printer
    // that does not answer must not hide the receipt's own fault.
    std::vector<std::pair<std::int64_t, int>> quantities;
    std::int64_t sum = 0;
    for (const Line& line : payload.lines) {
        auto quantity = esc_parse_quantity(line.quantity);
        if (!quantity) return fail(quantity.error());
        if (line.unitGross < 1 || line.lineGross < 1) return fail("Pozycja z kwota zero albo ujemna.");
        // The record's fields hold 32 bits; a larger value would print as its low bits.
        if (quantity->first > kRecordMax) return fail(fill_placeholder("Ilosc {} poza zakresem drukarki.", line.quantity));
        if (line.unitGross > kRecordMax || line.lineGross > kRecordMax)
            return fail(fill_placeholder("Kwota {} poza zakresem drukarki.", format_grosze(std::max(line.unitGross, line.lineGross))));
        // Stored in line order, so quantities[i] belongs to payload.lines[i] when the records are
        // built.
        quantities.push_back(*quantity);
        sum += line.lineGross;
    }
    if (sum != payload.totalGross) return fail("Suma pozycji nie zgadza sie z kwota paragonu.");
    // Lines that fit one by one can still exceed 32 bits together.
    if (sum > kRecordMax) return fail(fill_placeholder("Kwota {} poza zakresem drukarki.", format_grosze(sum)));

    auto flags = esc_read_flags();
    if (!flags) return fail(flags.error());
    if (auto text = esc_status_text(flags->first, flags->second); !text.empty()) {
        // This protocol has no command to cancel a receipt: only someone at the printer can.
        if (text == kElzabOpenDocumentText) text += " Dokoncz go albo anuluj na drukarce i zlec paragon ponownie.";
        return fail(text);
    }

    // The table is read for each receipt, so the codes follow the rates the printer holds at that
    // moment.
    auto table = esc_query(static_cast<char>(0xD1), 14);
    if (!table) return fail(table.error());
    auto rates = esc_parse_vat_table(*table);
    if (!rates) return fail(rates.error());

    // Every record is built before the first byte of the receipt goes out: a receipt begun on
    // the printer cannot be taken back.
    std::vector<std::string> records;
    for (std::size_t i = 0; i < payload.lines.size(); ++i) {
        const Line& line = payload.lines[i];
        auto code = esc_vat_code(line.vatRate, *rates);
        if (!code) return fail(code.error());
        // A record takes 51 bytes: 3 of command, 28 of name, a zero byte, 4 of quantity, 1 for its
        // decimals, 4 of unit, 4 of unit price, 2 for ESC and the VAT code, and 4 of line amount.
        std::string record{kEsc, 0x06, 0x20};
        record += esc_item_name(line.name);
        record += '\0';
        put_u32(record, quantities[i].first);
        // The count goes out as a byte value, not as a digit character: 1.5 is sent as 15 followed
        // by 01.
        record += static_cast<char>(quantities[i].second);
        record += "szt.";
        put_u32(record, line.unitGross);
        record += kEsc;
        record += static_cast<char>(*code);
        put_u32(record, line.lineGross);
        records.push_back(std::move(record));
    }

    purge_input(link_);
    if (auto w = esc_send(std::string{kEsc, '!'}); !w) return fail(w.error());
    if (auto a = esc_wait_ack(kAckTimeout); !a) return fail(a.error());
    // No answer is read after the records or the total; the next one awaited follows the end
    // command.
    for (const auto& record : records)
        if (auto w = esc_send(record); !w) return fail(w.error());
    std::string total{kEsc, 0x07};
    put_u32(total, sum);
    if (auto w = esc_send(total); !w) return fail(w.error());
    // A NAK refuses the end; a failed write, silence or another byte leaves it open whether the
    // printer ended the receipt: the paper decides, not this program.
    auto ended = esc_send(std::string{kEsc, '$'});
    if (ended) ended = esc_wait_ack(kAckTimeout);
    if (!ended) {
        // The opening's ACK left refused_ false, so a failed write of the end, which never reaches
        // esc_wait_ack, also counts as uncertain.
        if (refused_) return fail(ended.error());
        failure_ = ReceiptFailure::Uncertain;
        return fail(uncertain_receipt_text(payload.receiptNumber, ended.error()));
    }
    return PrintedReceipt{"Elzab (ELZAB): " + std::to_string(payload.lines.size()) + " pozycji, " + format_grosze(sum),
                          std::nullopt};
}

Result<std::string> ElzabEscDriver::status() {
    trace_.clear();
    auto flags = esc_read_flags();
    if (!flags) return fail(flags.error());
    // A condition that would stop a receipt is still a successful result here, because the printer
    // did answer; only a failed exchange is an error.
    if (auto text = esc_status_text(flags->first, flags->second); !text.empty())
        return "Drukarka odpowiada (protokol ELZAB), ale: " + text;
    return std::string("Drukarka odpowiada (protokol ELZAB) i jest gotowa.");
}

}  // namespace orlenta
