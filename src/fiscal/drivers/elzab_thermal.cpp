#include "fiscal/drivers/elzab_thermal.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "fiscal/drivers/trace_text.h"
#include "util/text.h"

namespace orlenta {

namespace {

constexpr char kEscChar = 0x1B;
constexpr char kCr = 0x0D;

std::string line_command(std::size_t number, const Line& line) {
    return std::to_string(number) + "$l" + transliterate_for_printer(sanitize_item_name(line.name, 40)) + kCr +
           thermal_quantity(line.quantity) + kCr + thermal_vat_letter(line.vatRate) + "/" +
           format_grosze(line.unitGross) + "/" + format_grosze(line.lineGross) + "/";
}

}  // namespace

Bytes thermal_frame(std::string_view command) {
    unsigned char sum = 0xFF;
    for (unsigned char b : command) sum ^= b;
    static constexpr char digits[] = "0123456789ABCDEF";
    return std::string{kEscChar, 'P'} + std::string(command) + digits[sum >> 4] + digits[sum & 0xF] + kEscChar + '\\';
}

Bytes thermal_status_query() { return std::string{kEscChar, 'P', '#', 'n', kEscChar, '\\'}; }

std::string thermal_trace_text(std::string_view bytes) {
    return frame_trace_text(bytes, {{0x0D, "<CR>"}, {0x1B, "<ESC>"}});
}

std::string thermal_error_text(std::uint32_t code) {
    switch (code) {
        case 0: return {};
        case 1: return "Nie zainicjalizowany zegar drukarki.";
        case 2: return "Blad sumy kontrolnej ramki. Sprawdz sterownik.";
        case 3: case 4: return "Blad parametru rozkazu. Sprawdz sterownik.";
        case 6: return "Blad pamieci fiskalnej.";
        case 18: return "Niejednoznaczna stawka zwolniona w drukarce.";
        case 20: return "Rabat prowadzi do ujemnej wartosci.";
        case 22: case 23: return "Wartosc pozycji nie zgadza sie z cena i iloscia.";
        case 40: return "Brak naglowka w drukarce (tryb fiskalny).";
        case 82: return "Minal czas pracy kasy, sprzedaz zablokowana.";
        case 98: return "Zwora serwisowa: sprzedaz zablokowana.";
        default: return fill_placeholder("Drukarka odmowila: kod {}.", std::to_string(code));
    }
}

std::string thermal_quantity(std::string_view quantity) {
    std::string q(trim_unicode(quantity));
    for (char& c : q)
        if (c == ',') c = '.';
    if (!plain_decimal(q)) return "1.";
    const std::string_view digits = q[0] == '+' ? std::string_view(q).substr(1) : std::string_view(q);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value) || !(value > 0))
        return "1.";
    char buffer[400];
    const double whole = std::round(value);
    const bool is_whole = std::fabs(value - whole) < std::numeric_limits<double>::epsilon();
    const auto out = is_whole ? std::to_chars(buffer, buffer + sizeof buffer, whole, std::chars_format::fixed, 0)
                              : std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    if (out.ec != std::errc{}) return "1.";
    return std::string(buffer, out.ptr) + (is_whole ? "." : "");
}

std::string thermal_vat_letter(std::string_view rate) {
    if (rate == "8") return "B";
    if (rate == "5") return "C";
    if (rate == "0") return "D";
    if (rate == "zw" || rate == "np") return "Z";
    if (rate == "23") return "A";
    return {};
}

std::string thermal_cashier_code(std::string_view cashier) {
    std::string kept;
    for (char c : transliterate_for_printer(cashier)) {
        if (kept.size() == 2) break;
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) kept += c;
    }
    return "1" + (kept.empty() ? std::string("01") : kept);
}

std::optional<std::string> thermal_receipt_number(std::string_view reply) {
    const std::string text = utf8_lossy(reply);
    const std::size_t at = text.find("#X");
    if (at == std::string::npos) return std::nullopt;
    std::vector<std::string> pieces;
    std::size_t pos = at + 2;
    for (;;) {
        const std::size_t slash = text.find('/', pos);
        pieces.push_back(text.substr(pos, slash - pos));
        if (slash == std::string::npos) break;
        pos = slash + 1;
    }
    if (pieces.size() < 9) return std::nullopt;
    return plain_receipt_number(trim_unicode(pieces[8]));
}

Status ElzabThermalDriver::thermal_transact(std::string_view command) {
    answered_ = false;
    const Bytes frame = thermal_frame(command);
    trace_.push_back("> " + thermal_trace_text(frame));
    if (auto w = link_write_all(link_, frame); !w) return fail(w.error());
    const Bytes query = thermal_status_query();
    trace_.push_back("> " + thermal_trace_text(query));
    if (auto w = link_write_all(link_, query); !w) return fail(w.error());
    auto reply = read_until(link_, '\\');
    if (!reply) {
        // Nothing came back on a link that stands.
        if (!link_.broken()) unheard_ = true;
        return fail(reply.error());
    }
    trace_.push_back("< " + thermal_trace_text(*reply));
    const bool framed = reply->find(std::string{kEscChar, 'P'}) != std::string::npos;
    if (!framed && reply->find_first_of(std::string{0x06, 0x15}) != std::string::npos) {
        unheard_ = true;
        return fail("Drukarka mowi innym protokolem. W drukarce wybierz: 2 USTAWIENIA > 1 PARAMETRY TRANSMISJI > "
                    "2 USTAWIENIA USLUG > PROTOKOL > THERMAL, potem sprobuj jeszcze raz.");
    }
    const std::string text = utf8_lossy(*reply);
    const std::size_t at = text.find("#E");
    if (at == std::string::npos) return fail(fill_placeholder("Nieczytelna odpowiedz drukarki: {}", thermal_trace_text(*reply)));
    std::size_t end = at + 2;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    std::uint32_t code = 0;
    const auto [ptr, ec] = std::from_chars(text.data() + at + 2, text.data() + end, code);
    if (end == at + 2 || ec != std::errc{}) return fail(fill_placeholder("Nieczytelny kod bledu: {}", thermal_trace_text(*reply)));
    (void)ptr;
    answered_ = true;
    if (code == 0) return {};
    return fail(thermal_error_text(code));
}

void ElzabThermalDriver::thermal_cancel() {
    // Only a cancel carried out says no receipt is left open: one refused may have left it, and the
    // next receipt cancels again first.
    if (thermal_transact("0$e")) note_receipt_may_be_open(false);
}

std::optional<std::string> ElzabThermalDriver::thermal_last_receipt() {
    const Bytes frame = thermal_frame("23#s");
    trace_.push_back("> " + thermal_trace_text(frame));
    if (!link_write_all(link_, frame)) return std::nullopt;
    // A reply that is no counter reply (a status reply that a killed run left on the line) is
    // passed over and the wait goes on, to the same deadline and for no more bytes than one reply
    // may have: the counter's own reply may be right behind it.
    const LinkTime sent = link_.clock().now();
    const std::string frame_end{kEscChar, '\\'};
    Bytes pending;
    std::size_t read = 0;
    for (;;) {
        for (std::size_t end; (end = pending.find(frame_end)) != Bytes::npos;) {
            const Bytes reply = pending.substr(0, end + frame_end.size());
            pending.erase(0, reply.size());
            if (reply.find("#X") != Bytes::npos) return thermal_receipt_number(reply);
        }
        if (read >= kMaxReplyBytes) return std::nullopt;
        auto more = read_until(link_, '\\', sent);
        if (!more) return std::nullopt;
        trace_.push_back("< " + thermal_trace_text(*more));
        read += more->size();
        pending += *more;
        // The time ran out in the middle of a reply: it is the last that comes.
        if (more->find('\\') == Bytes::npos) return thermal_receipt_number(pending);
    }
}

std::optional<CounterReading> ElzabThermalDriver::settled_counter() {
    return settled_counter_reading(link_, reopen_, [this]() -> std::optional<CounterReading> {
        if (auto number = thermal_last_receipt()) return CounterReading{THERMAL_COUNTER_FIELD, std::move(*number)};
        return std::nullopt;
    });
}

std::optional<CounterReading> ElzabThermalDriver::read_receipt_counter() {
    return counters_.read_before(trace_, [this] { thermal_cancel(); }, [this] { return settled_counter(); });
}

CounterNow ElzabThermalDriver::read_counter_now() { return counters_.now(settled_counter()); }

Result<PrintedReceipt> ElzabThermalDriver::print_receipt(const Payload& payload, const std::string& cashier, bool) {
    failure_ = ReceiptFailure::Plain;
    // A rate without a letter of its own would print at another rate; such a receipt is refused
    // before anything of it reaches the printer.
    if (auto known = check_vat_rates(payload); !known) {
        trace_ = std::move(counters_.take_before().trace);
        return fail(known.error());
    }
    // The counter read for this receipt counts for it alone, and its reading opens its trace. Its
    // end is confirmed only by the counter, which must have been read before it.
    if (!counters_.before_taken()) {
        trace_.clear();
        (void)read_receipt_counter();
    }
    CounterBefore counter = counters_.take_before();
    trace_ = std::move(counter.trace);
    // A receipt a cut-off run left open would refuse this one, and with it every later one; a
    // cancel the printer refused before the reading is sent again.
    if (receipt_may_be_open())
        if (auto r = counters_.cancel_after_reading(counter, [this] { thermal_cancel(); },
                                                    [this] { return settled_counter(); }, note_);
            !r)
            return fail(r.error());
    if (auto r = thermal_transact("1#e"); !r) return fail(r.error());
    note_receipt_may_be_open(true);
    if (auto r = thermal_transact("0$h"); !r) return fail(r.error());
    for (std::size_t i = 0; i < payload.lines.size(); ++i) {
        if (auto r = thermal_transact(line_command(i + 1, payload.lines[i])); !r) {
            thermal_cancel();
            return fail(r.error());
        }
    }
    const std::string code = thermal_cashier_code(cashier);
    const std::string total = format_grosze(payload.totalGross);
    if (payload.buyerTaxIdRequired) {
        thermal_cancel();
        return fail("Ta drukarka (protokol Thermal) nie drukuje NIP-u nabywcy. Wystaw fakture albo zwykly paragon.");
    }
    auto parts = split_payments(payload);
    if (!parts) {
        thermal_cancel();
        return fail(parts.error());
    }
    if (parts->size() > 1) {
        thermal_cancel();
        return fail("Kilka form platnosci na jednym paragonie drukuje tylko Posnet.");
    }
    const std::string& method = (*parts)[0].first;
    std::string end;
    if (method == "cash") {
        end = "1;0$e" + code + kCr + total + "/" + total + "/";
    } else if (method == "card") {
        end = "0;0;0;0;0;1;0;0;0;0;0$x" + code + std::string(4, kCr) + total + "/0/0/" + total + "/0/0/0/0/0/";
    } else {
        thermal_cancel();
        return fail(fill_placeholder("Ta drukarka (protokol THERMAL) drukuje tylko gotowke albo karte, a paragon ma forme {}.", method));
    }
    const std::string summary = "Elzab (THERMAL): " + std::to_string(payload.lines.size()) + " pozycji, " + total;
    auto ended = thermal_transact(end);
    // An error code refuses the end.
    if (!ended && answered_) {
        thermal_cancel();
        return fail(ended.error());
    }
    // No readable code leaves open whether the printer ended the receipt; success reported by the
    // status query may be that of the line before, when the end never reached the printer. The
    // counter, read on this link once a late answer has had its chance and before anything is
    // cancelled, tells whether it printed.
    const EndAnswer answer = ended ? EndAnswer::StatusOnly : EndAnswer::Unconfirmed;
    if (!ended) let_late_answer_in(link_, trace_, thermal_trace_text);
    const auto after = settled_counter();
    const EndVerdict verdict = counters_.judge(counter, answer, after);
    auto outcome = end_outcome(verdict, answer, ended ? std::string_view{} : std::string_view(ended.error()), counter,
                               after, payload.receiptNumber, PrintedReceipt{summary, {}}, failure_);
    // Not printed, or not known to be, the receipt may still be open on the printer.
    if (verdict.outcome == EndOutcome::Printed) note_receipt_may_be_open(false);
    else thermal_cancel();
    return outcome;
}

Result<std::string> ElzabThermalDriver::status() {
    trace_.clear();
    if (auto r = thermal_transact("1#e"); !r) return fail(r.error());
    if (auto number = thermal_last_receipt()) return "Drukarka odpowiada. Ostatni paragon: " + *number + ".";
    return std::string("Drukarka odpowiada.");
}

}  // namespace orlenta
