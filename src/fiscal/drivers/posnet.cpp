#include "fiscal/drivers/posnet.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <mutex>

#include "fiscal/drivers/trace_text.h"
#include "util/text.h"

namespace orlenta {

namespace {

constexpr char kTab = 0x09;

// A command refused for the state of the transaction: a receipt open where none may be, or none
// where one must be.
constexpr std::string_view kWrongStateText = "Zly stan transakcji w drukarce; anulowano.";

std::string hex4(std::uint16_t v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out(4, '0');
    for (int i = 3; i >= 0; --i, v >>= 4) out[i] = digits[v & 0xF];
    return out;
}

const PosnetField* find_field(const PosnetFields& fields, std::string_view name) {
    for (const auto& f : fields)
        if (f.name == name) return &f;
    return nullptr;
}

PosnetFields line_fields(const Line& line) {
    return {{"na", sanitize_item_name(line.name, 40)},
            {"vt", posnet_vat_slot(line.vatRate)},
            {"pr", std::to_string(line.unitGross)},
            {"st", "0"},
            {"wa", std::to_string(line.lineGross)},
            {"il", posnet_quantity(line.quantity)}};
}

// A refusal carries its reason in "ec" and, unlike every other reply, not the command's name.
std::string refusal_text(const PosnetFields& fields) {
    const PosnetField* ec = find_field(fields, "ec");
    return ec ? posnet_error_text(ec->value) : "Drukarka odmowila: kod ?.";
}

class MemoryNipFooterRecord final : public NipFooterRecord {
public:
    Result<bool> may_hold_nip() override {
        std::lock_guard lock(mutex_);
        return may_;
    }
    Result<bool> note_nip() override {
        std::lock_guard lock(mutex_);
        left_with_.reset();
        return !std::exchange(may_, true);
    }
    Status forget_nip() override {
        std::lock_guard lock(mutex_);
        may_ = false;
        left_with_.reset();
        return {};
    }
    void note_left_with(const std::string& reading) override {
        std::lock_guard lock(mutex_);
        if (may_) left_with_ = reading;
    }
    void forget_nip_of(const std::string& reading) override {
        std::lock_guard lock(mutex_);
        if (left_with_ != reading) return;
        may_ = false;
        left_with_.reset();
    }

private:
    std::mutex mutex_;
    bool may_ = false;
    std::optional<std::string> left_with_;
};

PosnetFields payment_fields(const std::string& method, std::int64_t amount) {
    const std::string wa = std::to_string(amount);
    if (method == "card") return {{"ty", "2"}, {"wa", wa}};
    if (method == "transfer") return {{"ty", "8"}, {"wa", wa}};
    if (method == "deposit") return {{"ty", "6"}, {"wa", wa}, {"na", "Kaucja"}};
    if (method == "prepayment") return {{"ty", "6"}, {"wa", wa}, {"na", "Przedplata"}};
    return {{"ty", "0"}, {"wa", wa}};
}

}  // namespace

std::uint16_t posnet_crc16(std::string_view bytes) {
    std::uint16_t crc = 0;
    for (unsigned char b : bytes) {
        crc ^= static_cast<std::uint16_t>(b) << 8;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x8000) ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
    return crc;
}

Bytes posnet_frame(std::string_view command, const PosnetFields& fields) {
    std::string body(command);
    body += kTab;
    for (const auto& f : fields) {
        body += f.name;
        body += f.value;
        body += kTab;
    }
    return kStx + body + "#" + hex4(posnet_crc16(body)) + kEtx;
}

std::string posnet_trace_text(std::string_view bytes) {
    return frame_trace_text(bytes, {{0x02, "[STX]"}, {0x03, "[ETX]"}, {0x09, "[TAB]"}});
}

Result<PosnetReply> posnet_read_frame(std::string_view bytes) {
    const std::size_t stx = bytes.find(kStx);
    if (stx == std::string_view::npos) return fail("Brak poczatku ramki");
    const std::size_t etx = bytes.find(kEtx, stx + 1);
    if (etx == std::string_view::npos) return fail("Brak konca ramki");
    const std::string_view inner = bytes.substr(stx + 1, etx - stx - 1);
    const std::size_t hash = inner.rfind('#');
    if (hash == std::string_view::npos) return fail("Ramka bez sumy kontrolnej");
    const std::string_view body = inner.substr(0, hash);
    std::string_view received = inner.substr(hash + 1);
    if (!is_valid_utf8(received)) received = {};
    const std::string computed = hex4(posnet_crc16(body));
    if (received.size() != computed.size() || ascii_lower(received) != ascii_lower(computed))
        return fail("Zla suma kontrolna odpowiedzi (" + cut_text(received) + " zamiast " + computed + ")");

    const std::string text = utf8_lossy(body);
    const std::size_t tab = text.find(kTab);
    PosnetReply reply{text.substr(0, tab), {}, etx + 1};
    PosnetFields& fields = reply.fields;
    if (tab != std::string::npos) {
        std::size_t pos = tab + 1;
        while (pos <= text.size()) {
            std::size_t end = text.find(kTab, pos);
            if (end == std::string::npos) end = text.size();
            const std::string_view piece = std::string_view(text).substr(pos, end - pos);
            // A name of two bytes can end inside a multi-byte letter; both halves are kept as
            // valid text so that nothing further on meets broken UTF-8.
            if (piece.size() >= 2) fields.push_back({utf8_lossy(piece.substr(0, 2)), utf8_lossy(piece.substr(2))});
            pos = end + 1;
        }
    }
    return reply;
}

Result<PosnetFields> posnet_parse_reply(std::string_view bytes) {
    auto reply = posnet_read_frame(bytes);
    if (!reply) return fail(reply.error());
    if (reply->name == "ERR") return fail(refusal_text(reply->fields));
    return std::move(reply->fields);
}

std::string posnet_error_text(std::string_view code) {
    struct Entry {
        std::initializer_list<std::string_view> codes;
        std::string_view text;
    };
    static const Entry table[] = {
        {{"40", "41"}, "Drukarka zajeta przez inny program albo interfejs."},
        {{"50", "51", "52", "53", "54", "55", "56"}, "Blad wewnetrzny drukarki. Wylacz ja i wlacz ponownie."},
        {{"387", "388", "2098"}, "Pamiec fiskalna pelna: sprzedaz zablokowana."},
        {{"484", "488"}, "Sprzedaz zablokowana (minal czas pracy kasy albo subskrypcja)."},
        {{"1992"}, "Paragon bez pozycji."},
        {{"1953", "2054", "2808"}, "Formy platnosci nie zgadzaja sie z kwota do zaplaty."},
        {{"2000", "2102", "2103", "2703"}, "Stawka VAT pozycji nie jest zaprogramowana w drukarce."},
        {{"2001"}, "Drukarka nie przyjmuje ilosci ulamkowej dla tej pozycji."},
        {{"2002"}, "Drukarka nie ma zaprogramowanego naglowka."},
        {{"2005", "2038", "2060"}, kWrongStateText},
        {{"2006", "2007"}, "Cena albo ilosc pozycji rowna zero."},
        {{"2008", "2009", "2041", "2802", "2805"}, "Wartosc pozycji albo suma paragonu nie zgadza sie z cena i iloscia."},
        {{"2031", "2096"}, "Bledny NIP nabywcy: wymagane dokladnie 10 cyfr."},
        {{"2034"}, "Drukarka nie jest w trybie fiskalnym."},
        {{"2036"}, "Drukarka w trybie tylko do odczytu."},
        {{"2052"}, "Brak pamieci w buforze transakcji: za dlugi paragon."},
        {{"2055", "2057", "2063"}, "Bledny parametr rozkazu. Sprawdz sterownik."},
        {{"2704", "2706"}, "Slaby akumulator albo brak zasilacza drukarki."},
        {{"2705"}, "Drukarka nie zna tej formy platnosci."},
    };
    for (const auto& e : table)
        for (auto c : e.codes)
            if (c == code) return std::string(e.text);
    return "Drukarka odmowila: kod " + std::string(code) + ".";
}

namespace {

// Whether a refusal's code is for the state of the transaction: a receipt open where none may be
// (a footer, a begin), or none open where one must be (a cancel has nothing to cancel).
bool refused_for_state(std::string_view code) { return posnet_error_text(code) == kWrongStateText; }

}  // namespace

std::string posnet_vat_slot(std::string_view rate) {
    if (rate == "8") return "1";
    if (rate == "5") return "2";
    if (rate == "0") return "3";
    if (rate == "zw") return "4";
    if (rate == "np") return "5";
    return "0";
}

std::string posnet_quantity(std::string_view quantity) {
    std::string q(trim_unicode(quantity));
    for (char& c : q)
        if (c == ',') c = '.';
    if (!plain_decimal(q)) return "1.000";
    const std::string_view digits = q[0] == '+' ? std::string_view(q).substr(1) : std::string_view(q);
    double value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || !std::isfinite(value) || !(value > 0))
        return "1.000";
    char buffer[400];
    const auto out = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed, 3);
    if (out.ec != std::errc{}) return "1.000";
    return std::string(buffer, out.ptr);
}

std::optional<CounterReading> posnet_counter_reading(const Result<PosnetFields>& counters) {
    if (!counters) return std::nullopt;
    for (auto name : {"bt", "hn", "pc"}) {
        if (const PosnetField* f = find_field(*counters, name)) {
            // The field the printer names is the one it gives; anything but a number there is
            // no receipt number, and another field's value is no stand-in for it.
            auto number = plain_receipt_number(f->value);
            if (!number) return std::nullopt;
            return CounterReading{name, std::move(*number)};
        }
    }
    return std::nullopt;
}

std::optional<std::string> posnet_receipt_number(const Result<PosnetFields>& counters) {
    if (auto reading = posnet_counter_reading(counters)) return std::move(reading->value);
    return std::nullopt;
}

std::shared_ptr<NipFooterRecord> memory_nip_footer_record() {
    static const auto record = std::make_shared<MemoryNipFooterRecord>();
    return record;
}

void reset_posnet_footer_state() { (void)memory_nip_footer_record()->forget_nip(); }

std::string footer_reading_text(const CounterReading& reading) {
    return reading.field + ":" + reading.value + (reading.printer ? ":" + *reading.printer : std::string());
}

std::string footer_not_cleared_text(std::string_view receipt_number, std::string_view cause) {
    if (cause.ends_with('.')) cause.remove_suffix(1);
    return "Nie moge usunac NIP-u poprzedniego nabywcy ze stopki drukarki: " + std::string(cause) + ". Paragon " +
           std::string(receipt_number) + " nie zostal wydrukowany; sprawdz drukarke i zlec go ponownie.";
}

Result<PosnetFields> PosnetDriver::posnet_transact(std::string_view command, const PosnetFields& fields) {
    refused_ = false;
    wrong_state_ = false;
    const Bytes frame = posnet_frame(command, fields);
    trace_.push_back("> " + posnet_trace_text(frame));
    if (auto w = link_write_all(link_, frame); !w) return fail(w.error());
    // A reply that names another command answers an earlier one whose time ran out; taken as
    // this command's answer it would put every later answer one behind. It is passed over and
    // the wait goes on, to the same deadline and for no more bytes than one reply may have.
    const LinkTime sent = link_.clock().now();
    Bytes pending;
    std::size_t read = 0;
    for (;;) {
        const std::size_t stx = pending.find(kStx);
        if (stx == Bytes::npos || pending.find(kEtx, stx + 1) == Bytes::npos) {
            Result<Bytes> more = fail("Drukarka nie odpowiada.");
            if (read < kMaxReplyBytes) more = read_until(link_, kEtx, sent);
            if (!more) {
                trace_.push_back("< (brak odpowiedzi) " + more.error());
                return fail(more.error());
            }
            trace_.push_back("< " + posnet_trace_text(*more));
            read += more->size();
            pending += *more;
        }
        auto reply = posnet_read_frame(pending);
        if (!reply) return fail(reply.error());
        if (reply->name == "ERR") {
            refused_ = true;
            const PosnetField* ec = find_field(reply->fields, "ec");
            wrong_state_ = ec && refused_for_state(ec->value);
            if (wrong_state_ && (command == "ftrcfg" || command == "trinit")) {
                // It met a receipt open: the next receipt cancels it first. Where the printer
                // refused to cancel that receipt, the refusal is why this one fails, not the
                // receipt it left open.
                note_receipt_may_be_open(true);
                if (cancel_refused_) return fail(*cancel_refused_);
            }
            return fail(refusal_text(reply->fields));
        }
        if (reply->name == command) return std::move(reply->fields);
        pending.erase(0, reply->end);
    }
}

Status PosnetDriver::posnet_set_footer(const std::string& cashier, const std::optional<std::string>& nip) {
    PosnetFields fields;
    if (nip) {
        std::string text = *nip;
        if (const std::string_view who = trim_unicode(cashier); !who.empty()) text += " " + std::string(who);
        fields = {{"ca", "0"}, {"cn", "NIP"}, {"cc", sanitize_item_name(text, 32)}};
    } else {
        if (trim_unicode(cashier).empty()) return {};
        fields = {{"ca", "0"}, {"cc", sanitize_item_name(cashier, 32)}};
    }
    if (auto r = posnet_transact("ftrcfg", fields); !r) return fail(r.error());
    return {};
}

void PosnetDriver::cancel() {
    // Carried out, or refused because there is no receipt to cancel, none is open now. Refused for
    // another reason (an internal error) or not answered, it may be, and the next receipt cancels
    // it first.
    auto r = posnet_transact("prncancel", {});
    if (r || wrong_state_) note_receipt_may_be_open(false);
    if (!r && refused_ && !wrong_state_) cancel_refused_ = r.error();
    else cancel_refused_.reset();
}

Result<PosnetFields> PosnetDriver::replace_footer(const std::string& cashier) {
    auto r = posnet_transact("ftrcfg", {{"ca", "0"}, {"cc", sanitize_item_name(cashier, 32)}});
    if (r) footer_state_ = Footer::Clean;
    return r;
}

Status PosnetDriver::set_receipt_footer(const Payload& payload, const std::string& cashier,
                                        const std::optional<CounterReading>& reading) {
    // A record that cannot be read may hide a NIP: the footer is replaced all the same. One that
    // names a NIP cannot say on which printer it is, so each link replaces the footer once.
    if (footer_state_ == Footer::Clean || !footer_->may_hold_nip().value_or(true))
        return posnet_set_footer(cashier, std::nullopt);
    if (auto r = replace_footer(cashier); !r) {
        failure_ = ReceiptFailure::FooterNotCleared;
        return fail(footer_not_cleared_text(payload.receiptNumber, r.error()));
    }
    if (reading) footer_->forget_nip_of(footer_reading_text(*reading));
    return {};
}

void PosnetDriver::restore_footer(const std::string& cashier) {
    if (nip_footer_unanswered_) let_late_answer_in(link_, trace_, posnet_trace_text);
    // Not taken, the NIP stays on record and the next receipt, on whatever link, replaces the
    // footer first; the outcome of this receipt stands either way.
    if (!replace_footer(cashier)) {
        footer_state_ = Footer::Unknown;
        // The same printer, read the same before its next receipt, takes it off record then; only
        // when this receipt put the path on record: a path already on record may hold another
        // printer's NIP as well, which one reading cannot speak for.
        if (after_ && nip_noted_) footer_->note_left_with(footer_reading_text(*after_));
        return;
    }
    // A record that cannot be changed only costs later receipts the same footer once more.
    if (nip_noted_) (void)footer_->forget_nip();
}

const std::optional<std::string>& PosnetDriver::printer_name() {
    if (!name_asked_) {
        name_.reset();
        auto reply = posnet_transact("sdev", {});
        // Unanswered, it is asked again with the next reading.
        name_asked_ = reply || refused_;
        if (reply)
            for (const auto& f : *reply)
                if (f.name == "nm" && !f.value.empty()) {
                    name_ = f.value;
                    break;
                }
    }
    return name_;
}

std::optional<CounterReading> PosnetDriver::settled_counter() {
    // A link opened again may reach another printer: what this link knew of the footer and of the
    // printer's name goes.
    LinkReopen reopen;
    if (reopen_) reopen = [this]() {
        footer_state_ = Footer::Unknown;
        name_asked_ = false;
        return reopen_();
    };
    return settled_counter_reading(link_, reopen, [this]() -> std::optional<CounterReading> {
        auto reading = posnet_counter_reading(posnet_transact("scnt", {}));
        if (reading) reading->printer = printer_name();
        return reading;
    });
}

Status PosnetDriver::cancel_and_read_again(CounterBefore& counter) {
    return counters_.cancel_after_reading(counter, [this] { cancel(); }, [this] { return settled_counter(); }, note_);
}

std::optional<CounterReading> PosnetDriver::read_receipt_counter() {
    return counters_.read_before(trace_, [this] { cancel(); }, [this] { return settled_counter(); });
}

CounterNow PosnetDriver::read_counter_now() { return counters_.now(settled_counter()); }

Result<PrintedReceipt> PosnetDriver::print_receipt(const Payload& payload, const std::string& cashier,
                                                   bool print_buyer) {
    // The counter read for this receipt counts for it alone, and its reading opens its trace.
    CounterBefore counter = counters_.take_before();
    trace_ = std::move(counter.trace);
    failure_ = ReceiptFailure::Plain;
    // Only this receipt's own cancels tell why it fails: one refused before the counter was read is
    // sent again below, the receipt being still possibly open.
    cancel_refused_.reset();
    auto parts = split_payments(payload);
    if (!parts) return fail(parts.error());
    if (auto rates = check_vat_rates(payload); !rates) return fail(rates.error());

    std::optional<std::string> nip;
    if ((print_buyer || payload.buyerTaxIdRequired) && payload.buyerTaxId) {
        std::string digits;
        for (char c : *payload.buyerTaxId)
            if (c >= '0' && c <= '9') digits += c;
        if (!digits.empty()) nip = std::move(digits);
    }

    // A receipt a cut-off run left open would refuse this one, and with it every later one; a
    // cancel the printer did not answer before the reading is sent again.
    if (receipt_may_be_open())
        if (auto r = cancel_and_read_again(counter); !r) return fail(r.error());
    if (auto r = set_receipt_footer(payload, cashier, counter.reading); !r) return fail(r.error());
    after_.reset();
    nip_noted_ = false;
    nip_footer_unanswered_ = false;
    auto outcome = print_begun(payload, *parts, cashier, nip, counter);
    if (footer_state_ == Footer::Nip) restore_footer(cashier);
    return outcome;
}

Result<PrintedReceipt> PosnetDriver::print_begun(const Payload& payload,
                                                 const std::vector<std::pair<std::string, std::int64_t>>& parts,
                                                 const std::string& cashier, const std::optional<std::string>& nip,
                                                 CounterBefore& counter) {
    // From here on the printer may hold an open receipt until it answers the end or a cancel.
    note_receipt_may_be_open(true);
    if (auto r = posnet_transact("trinit", {{"bm", "0"}}); !r) return fail(r.error());

    // A printer that refuses the buyer's NIP field still gets the NIP onto the receipt: the
    // receipt is cancelled and begun again with the NIP in its footer.
    bool nip_in_footer = false;
    for (std::size_t i = 0; i < payload.lines.size();) {
        if (auto r = posnet_transact("trline", line_fields(payload.lines[i])); !r) {
            cancel();
            return fail(r.error());
        }
        if (i == 0 && nip && !nip_in_footer) {
            if (!posnet_transact("trnipset", {{"ni", *nip}})) {
                // Left open when the reading cannot be set aside: a print cut off now is still
                // judged by the counter before it, which has not counted a cancel.
                if (auto r = cancel_and_read_again(counter); !r) return fail(r.error());
                // On record before it is sent: a printer whose answer is lost may hold it all the
                // same, and the next receipt must not be printed under this buyer's NIP.
                auto noted = footer_->note_nip();
                if (!noted) return fail("Nie moge zapisac stanu stopki drukarki: " + noted.error());
                nip_noted_ = *noted;
                const Footer before = std::exchange(footer_state_, Footer::Nip);
                if (auto r = posnet_set_footer(cashier, nip); !r) {
                    // Refused, it left the footer as it was.
                    if (refused_) {
                        footer_state_ = before;
                        if (nip_noted_) (void)footer_->forget_nip();
                    } else {
                        nip_footer_unanswered_ = true;
                    }
                    return fail(r.error());
                }
                note_receipt_may_be_open(true);
                if (auto r = posnet_transact("trinit", {{"bm", "0"}}); !r) return fail(r.error());
                nip_in_footer = true;
                continue;
            }
        }
        ++i;
    }
    for (const auto& [method, amount] : parts) {
        if (auto r = posnet_transact("trpayment", payment_fields(method, amount)); !r) {
            cancel();
            return fail(r.error());
        }
    }
    const std::string total = std::to_string(payload.totalGross);
    const std::string summary = "Posnet: " + std::to_string(payload.lines.size()) + " pozycji, " +
                                format_grosze(payload.totalGross) + (nip_in_footer ? ", NIP w stopce" : "");
    auto ended = posnet_transact("trend", {{"to", total}, {"fp", total}});
    // Refused, the receipt was not ended.
    if (!ended && refused_) {
        cancel();
        return fail(ended.error());
    }
    // Unanswered or answered unreadably, the printer may have ended it all the same; answered, the
    // answer may be a late one meant for an earlier run. The counter, read on this link once a late
    // answer has had its chance and before anything is cancelled, tells whether it printed.
    const EndAnswer answer = ended ? EndAnswer::Confirmed : EndAnswer::Unconfirmed;
    if (!ended) let_late_answer_in(link_, trace_, posnet_trace_text);
    // With no reading before to compare with, the reply's number is all there is to take.
    const auto after = counter.reading ? settled_counter() : posnet_counter_reading(posnet_transact("scnt", {}));
    if (counter.reading) after_ = after;
    const EndVerdict verdict = counters_.judge(counter, answer, after);
    auto outcome = end_outcome(verdict, answer, ended ? std::string_view{} : std::string_view(ended.error()), counter,
                               after, payload.receiptNumber, PrintedReceipt{summary, {}}, failure_);
    // Not printed, or not known to be, the receipt may still be open on the printer.
    if (verdict.outcome == EndOutcome::Printed) note_receipt_may_be_open(false);
    else cancel();
    return outcome;
}

Result<std::string> PosnetDriver::status() {
    auto reply = posnet_transact("sdev", {});
    if (!reply) return fail(reply.error());
    for (const auto& f : *reply)
        if (f.name == "nm") return "Odpowiada: " + f.value;
    return std::string("Odpowiada: drukarka Posnet");
}

}  // namespace orlenta
