/*
 * Plays the printer's side of the Posnet protocol on top of the PrinterSim thread. Bytes read
 * there are cut into frames by take_requests, which records commands and faults; each frame then
 * reaches answer, which parses it again and lets handle_command change the receipt state and build
 * the reply. A receipt runs from trinit through trline, trnipset and trpayment to trend, which
 * numbers it and files it in printed_, or to prncancel. The accessors lock mutex_ and return
 * copies, since the thread changes the same state.
 */
#include "support/printers/posnet_sim.h"

#include <cmath>
#include <cstdio>
#include <optional>

#include "fiscal/drivers/posnet.h"
#include "util/text.h"

namespace orlenta::test {

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

std::string hex4(std::uint16_t v) {
    char buf[5];
    std::snprintf(buf, sizeof buf, "%04X", v);
    return buf;
}

// Accepts an optional minus followed by digits. A lone "-" is not taken as a sign, because of the
// size test, and then fails as a non-digit; an empty string fails too.
bool is_int(const std::string& s) {
    std::size_t i = s.size() > 1 && s[0] == '-' ? 1 : 0;
    if (i == s.size()) return false;
    for (; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return false;
    return true;
}

// Digits with exactly three decimals: "1.000" has its dot at 1 and 5 - 1 = 4 passes, while "1.00",
// ".500" and "-1.000" fail. A second dot fails the digit test.
bool is_quantity(const std::string& s) {
    const std::size_t dot = s.find('.');
    if (dot == std::string::npos || dot == 0 || s.size() - dot != 4) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (i != dot && (s[i] < '0' || s[i] > '9')) return false;
    return true;
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so "zł", three bytes long,
// counts as 2.
std::size_t code_points(const std::string& s) {
    std::size_t n = 0;
    for (unsigned char c : s) n += (c & 0xC0) != 0x80;
    return n;
}

// The fields each command must carry, in order; a name ending in "?" may be left out.
const std::map<std::string, std::vector<std::string>>& layouts() {
    static const std::map<std::string, std::vector<std::string>> m = {
        {"ftrcfg", {"ca", "cn?", "cc"}}, {"trinit", {"bm"}},         {"trline", {"na", "vt", "pr", "st", "wa", "il"}},
        {"trnipset", {"ni"}},            {"trpayment", {"ty", "wa", "na?"}}, {"trend", {"to", "fp"}},
        {"prncancel", {}},               {"scnt", {}},                {"sdev", {}},
    };
    return m;
}

// Walks the layout and moves on in the fields at each match. For ftrcfg with ca and cc, the
// optional cn is passed over and i ends at 2, the field count. A repeated, unknown or misplaced
// field leaves i short of the end, or a required name unmatched.
bool fits_layout(const Fields& fields, const std::vector<std::string>& layout) {
    std::size_t i = 0;
    for (const auto& want : layout) {
        const bool optional = want.back() == '?';
        const std::string name = optional ? want.substr(0, 2) : want;
        if (i < fields.size() && fields[i].first == name) ++i;
        else if (!optional) return false;
    }
    return i == fields.size();
}

// Parses one frame (STX through ETX); the fault, when there is one, goes to `error`.
std::optional<PosnetCommand> parse_frame(const std::string& raw, std::string& error) {
    // The last '#' is the separator, since a field's text may hold one itself.
    const std::size_t hash = raw.rfind('#');
    if (raw.size() < 2 || hash == std::string::npos) {
        error = "frame without a checksum";
        return std::nullopt;
    }
    // The checksum covers what lies between STX and '#'. In a 12-byte scnt frame '#' is at 6: the
    // body is the 5 bytes from 1, and the checksum the 12 - 6 - 2 = 4 bytes before ETX.
    const std::string body = raw.substr(1, hash - 1);
    const std::string crc = raw.substr(hash + 1, raw.size() - hash - 2);
    if (crc != hex4(posnet_crc16(body))) {
        error = "checksum " + crc + " where " + hex4(posnet_crc16(body)) + " belongs";
        return std::nullopt;
    }
    if (utf8_lossy(body) != body) {
        error = "body is not UTF-8";
        return std::nullopt;
    }
    // The loop below relies on this: every search for a TAB finds one, and pos stops exactly at
    // body.size(). Without the closing TAB, end would be npos and pos would wrap round to 0.
    if (body.empty() || body.back() != '\t') {
        error = "body does not end with a TAB";
        return std::nullopt;
    }
    PosnetCommand c;
    std::size_t pos = body.find('\t');
    c.name = body.substr(0, pos);
    ++pos;
    while (pos < body.size()) {
        const std::size_t end = body.find('\t', pos);
        const std::string piece = body.substr(pos, end - pos);
        pos = end + 1;
        if (piece.size() < 2 || piece[0] < 'a' || piece[0] > 'z' || piece[1] < 'a' || piece[1] > 'z') {
            error = "bad field " + piece;
            return std::nullopt;
        }
        for (unsigned char ch : piece)
            if (ch < 32 || ch == 127) {
                error = "control byte in field " + piece.substr(0, 2);
                return std::nullopt;
            }
        c.fields.emplace_back(piece.substr(0, 2), piece.substr(2));
    }
    const auto layout = layouts().find(c.name);
    if (layout == layouts().end()) {
        error = "unknown command " + c.name;
        return std::nullopt;
    }
    // Once this holds, handle_command can read a required field without asking has() first.
    if (!fits_layout(c.fields, layout->second)) {
        error = "fields of " + c.name + " out of order or missing";
        return std::nullopt;
    }
    return c;
}

}  // namespace

// The checksum is taken over the name, the fields and their TABs, without STX and '#'. For ERR
// with ec 2055 the body is "ERR", TAB, "ec2055", TAB.
std::string posnet_reply(const std::string& name, const Fields& fields) {
    std::string body = name + "\t";
    for (const auto& [k, v] : fields) body += k + v + "\t";
    return "\x02" + body + "#" + hex4(posnet_crc16(body)) + "\x03";
}

// A missing field and a field with no text both come back empty; has() tells them apart.
std::string PosnetCommand::field(const std::string& key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return v;
    return {};
}

bool PosnetCommand::has(const std::string& key) const {
    for (const auto& [k, v] : fields)
        if (k == key) return true;
    return false;
}

// The thread is started here and not in the base constructor, because it calls the methods
// overridden in this class and uses its members, which are complete by now.
PosnetSim::PosnetSim(SimTransport transport, FakeClock* clock) : PrinterSim(transport, clock) { start(); }

std::vector<PosnetCommand> PosnetSim::commands() {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<std::string> PosnetSim::command_names() {
    std::vector<std::string> out;
    for (const auto& c : commands()) out.push_back(c.name);
    return out;
}

std::vector<PosnetPrinted> PosnetSim::printed() {
    std::lock_guard lock(mutex_);
    return printed_;
}

std::vector<std::string> PosnetSim::errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool PosnetSim::receipt_open() {
    std::lock_guard lock(mutex_);
    return open_;
}

std::string PosnetSim::print_by_hand() {
    std::lock_guard lock(mutex_);
    // A receipt open from the computer keeps the keyboard from starting another.
    if (open_) return {};
    return std::to_string(next_number_++);
}

// With last_receipt 7 the next receipt is number 8 and scnt reports 7. The fixed counter is
// cleared, or it would hide that. Recorded commands, errors, the cancel count and the footer carry
// over.
void PosnetSim::swap_printer(int last_receipt, std::string field, std::string name) {
    std::lock_guard lock(mutex_);
    if (!name.empty()) device_name = std::move(name);
    drop_owed_answers();
    open_ = false;
    current_ = {};
    next_number_ = last_receipt + 1;
    counter_field = std::move(field);
    fixed_counter.clear();
    counts_cancelled = false;
}

int PosnetSim::cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
}

void PosnetSim::set_footer(std::string text, bool nip) {
    std::lock_guard lock(mutex_);
    footer_ = std::move(text);
    footer_nip_ = nip;
}

// Called with mutex_ held. Cuts out complete frames and leaves an unfinished one in the buffer,
// starting at its STX, to be completed by a later read.
std::vector<SimRequest> PosnetSim::take_requests(std::string& buffer) {
    std::vector<SimRequest> out;
    for (;;) {
        const std::size_t stx = buffer.find('\x02');
        if (stx == std::string::npos) {
            if (!buffer.empty()) errors_.push_back("bytes outside a frame");
            buffer.clear();
            return out;
        }
        if (stx > 0) errors_.push_back("bytes before a frame");
        const std::size_t etx = buffer.find('\x03', stx);
        if (etx == std::string::npos) {
            buffer.erase(0, stx);
            return out;
        }
        SimRequest r{{}, buffer.substr(stx, etx - stx + 1)};
        buffer.erase(0, etx + 1);
        // A frame that does not parse is still handed on, so that it gets a refusal, but with an
        // empty command, which no fault set for a named command will match. Its error is noted
        // here and not again when answer parses it.
        std::string error;
        if (auto c = parse_frame(r.raw, error)) {
            r.command = c->name;
            commands_.push_back(std::move(*c));
        } else {
            errors_.push_back(error);
        }
        out.push_back(std::move(r));
    }
}

// The receipt number shows in the scnt reply alone, so an Ahead fault on another command gives the
// ordinary answer.
std::string PosnetSim::answer_ahead(const SimRequest& request) {
    if (request.command != "scnt") return answer(request);
    return answer_one_ahead(fixed_counter, next_number_, [&] { return answer(request); });
}

std::string PosnetSim::refusal(const SimRequest&, const std::string& code) { return posnet_reply("ERR", {{"ec", code}}); }

std::string PosnetSim::answer(const SimRequest& request) {
    std::string error;
    auto c = parse_frame(request.raw, error);
    // A printer answers a frame it cannot read with a refusal of its own.
    if (!c) return posnet_reply("ERR", {{"ec", "2055"}});
    return handle_command(*c);
}

// Runs under the lock taken by PrinterSim::handle. Each branch makes its checks before it changes
// anything, so a refused command leaves the receipt as it was. Commands out of order or malformed
// are also noted in errors_; refusals over amounts or the NIP are not.
std::string PosnetSim::handle_command(const PosnetCommand& c) {
    auto ok = [&](Fields fields = {}) { return posnet_reply(c.name, fields); };
    auto refuse = [](const std::string& code) { return posnet_reply("ERR", {{"ec", code}}); };
    auto out_of_order = [&] {
        errors_.push_back(c.name + " without an open receipt");
        return refuse("2005");
    };
    if (c.name == "ftrcfg") {
        // A printer takes no footer while a receipt is open.
        if (open_) {
            errors_.push_back("ftrcfg with a receipt open");
            return refuse("2005");
        }
        // A footer of no text is refused: a printer that met one would print no receipt after it.
        if (c.field("cc").empty()) {
            errors_.push_back("ftrcfg with an empty footer");
            return refuse("2055");
        }
        // Takes effect with the next trinit, which copies it into the receipt. Leaving out cn
        // switches the NIP flag off.
        footer_ = c.field("cc");
        footer_nip_ = c.field("cn") == "NIP";
        return ok();
    }
    if (c.name == "trinit") {
        if (open_) {
            errors_.push_back("trinit with a receipt open");
            return refuse("2005");
        }
        // The footer is copied, so a set_footer call during the receipt does not alter what this
        // receipt records.
        open_ = true;
        current_ = {};
        current_.footer = footer_;
        current_.footer_nip = footer_nip_;
        return ok();
    }
    if (c.name == "trline") {
        if (!open_) return out_of_order();
        const std::string vt = c.field("vt");
        if (vt.size() != 1 || vt[0] < '0' || vt[0] > '5' || !is_int(c.field("pr")) || !is_int(c.field("wa")) ||
            !is_quantity(c.field("il")) || c.field("st") != "0" || code_points(c.field("na")) > 40 ||
            c.field("na").empty()) {
            errors_.push_back("malformed trline");
            return refuse("2055");
        }
        // The amount may be off by up to one unit, which leaves room for rounding either way: 333
        // times 1.500 is 499.5, so 499 and 500 pass while 498 and 501 are refused.
        const double value = std::stod(c.field("pr")) * std::stod(c.field("il"));
        if (std::fabs(value - std::stod(c.field("wa"))) > 1.0) return refuse("2008");
        current_.lines.push_back(c);
        return ok();
    }
    if (c.name == "trnipset") {
        // The NIP is taken once the receipt has a line; sent straight after trinit it is out of
        // order.
        if (!open_ || current_.lines.empty()) return out_of_order();
        const std::string ni = c.field("ni");
        if (ni.size() != 10 || !is_int(ni)) return refuse("2031");
        current_.nip = ni;
        return ok();
    }
    if (c.name == "trpayment") {
        if (!open_) return out_of_order();
        const std::string ty = c.field("ty");
        // The last test refuses a type 6 payment without a name as well as a name on another type.
        if ((ty != "0" && ty != "2" && ty != "6" && ty != "8") || !is_int(c.field("wa")) || (ty == "6") != c.has("na")) {
            errors_.push_back("malformed trpayment");
            return refuse("2055");
        }
        current_.payments.push_back(c);
        return ok();
    }
    if (c.name == "trend") {
        if (!open_) return out_of_order();
        if (current_.lines.empty()) return refuse("1992");
        // The lines, the payments and the stated total must all agree. Lines of 1000 and 250 need
        // to and fp of "1250" and payments adding up to 1250; payments of 1200 give 1953. After a
        // refusal the receipt stays open, so it can still be paid or cancelled.
        long long lines = 0, paid = 0;
        for (const auto& l : current_.lines) lines += std::stoll(l.field("wa"));
        for (const auto& p : current_.payments) paid += std::stoll(p.field("wa"));
        // is_int comes first because stoll throws on text that is not a number. The fields to and
        // fp are compared as text.
        if (!is_int(c.field("to")) || c.field("to") != c.field("fp") || std::stoll(c.field("to")) != lines)
            return refuse("2041");
        if (paid != lines) return refuse("1953");
        current_.number = std::to_string(next_number_++);
        printed_.push_back(current_);
        open_ = false;
        return ok();
    }
    if (c.name == "prncancel") {
        // Cancelling with nothing open is answered as a success but is not counted. With
        // counts_cancelled the cancelled receipt uses up a number, so the next one printed leaves
        // a gap.
        if (open_) {
            ++cancels_;
            if (counts_cancelled) ++next_number_;
        }
        open_ = false;
        return ok();
    }
    if (c.name == "scnt") {
        // The number last given out: 100 on a fresh simulator, whose first receipt will be 101.
        const std::string value = fixed_counter.empty() ? std::to_string(next_number_ - 1) : fixed_counter;
        if (counter_field == "bt") return ok({{"bt", value}, {"hn", "7"}});
        return ok({{counter_field, value}});
    }
    if (c.name == "sdev") return ok({{"nm", device_name}});
    return refuse("2055");
}

}  // namespace orlenta::test
