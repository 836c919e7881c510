/*
 * Plays the printer's side of the ESC protocol. take_requests() cuts the received bytes into whole
 * commands and records their names; answer() then runs each one against the receipt state and
 * gives the reply bytes. A receipt goes through "!", one or more "line", "total" and "$", and
 * reaches printed_ only when "$" accepts it. Lines and totals get no reply, so their faults show
 * up only in errors_.
 */
#include "support/printers/elzab_sim.h"

namespace orlenta::test {

namespace {

constexpr char kEscByte = 0x1B;
const std::string kAckByte(1, '\x06');
const std::string kNakByte(1, '\x15');

// Least significant byte first: 10 27 00 00 gives 0x2710, or 10000. The cast keeps bytes from 0x80
// up from being sign-extended. The caller makes sure that four bytes are there.
std::uint32_t u32(const std::string& s, std::size_t at) {
    std::uint32_t v = 0;
    for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<unsigned char>(s[at + i]);
    return v;
}

// The length of the command that starts with ESC and `code`, or 0 for an unknown one.
std::size_t command_length(unsigned char code) {
    // Whole lengths, ESC and code included: a total is 2 + 4 bytes.
    switch (code) {
        case 'T': case 'U': case 0xD1: case '!': case '$': return 2;
        case 0x07: return 6;
        case 0x06: return 51;
        default: return 0;
    }
}

std::string command_name(unsigned char code) {
    switch (code) {
        case 0xD1: return "D1";
        case 0x07: return "total";
        case 0x06: return "line";
        default: return std::string(1, static_cast<char>(code));
    }
}

}  // namespace

ElzabSim::ElzabSim(SimTransport transport, FakeClock* clock, SimTcpAddress at)
    : PrinterSim(transport, clock, std::move(at)) {
    start();
}

std::vector<std::string> ElzabSim::commands() {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<ElzabPrinted> ElzabSim::printed() {
    std::lock_guard lock(mutex_);
    return printed_;
}

std::vector<std::string> ElzabSim::errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool ElzabSim::receipt_open() {
    std::lock_guard lock(mutex_);
    return open_;
}

// total_sent_ may stay set; the next "!" clears it.
void ElzabSim::cancel_open_receipt() {
    std::lock_guard lock(mutex_);
    open_ = false;
    current_ = {};
}

std::vector<SimRequest> ElzabSim::take_requests(std::string& buffer) {
    std::vector<SimRequest> out;
    while (!buffer.empty()) {
        if (buffer[0] != kEscByte) {
            errors_.push_back("byte outside a command");
            buffer.erase(0, 1);
            continue;
        }
        if (buffer.size() < 2) break;
        const std::size_t length = command_length(static_cast<unsigned char>(buffer[1]));
        if (length == 0) {
            errors_.push_back("unknown command");
            // Only ESC and the code are dropped, so any argument bytes that follow are each noted
            // as a byte outside a command.
            buffer.erase(0, 2);
            continue;
        }
        // An unfinished command stays in the buffer until more bytes come. Cutting by length
        // matters because a line record has an ESC of its own at offset 45.
        if (buffer.size() < length) break;
        SimRequest r{command_name(static_cast<unsigned char>(buffer[1])), buffer.substr(0, length)};
        buffer.erase(0, length);
        commands_.push_back(r.command);
        out.push_back(std::move(r));
    }
    return out;
}

std::string ElzabSim::refusal(const SimRequest&, const std::string&) { return kNakByte; }

std::string ElzabSim::answer(const SimRequest& request) {
    const std::string& c = request.command;
    const std::string& raw = request.raw;
    if (c == "T") return kAckByte + static_cast<char>(status1 | (reports_open_document && open_ ? 0x02 : 0));
    if (c == "U") return kAckByte + static_cast<char>(status2);
    if (c == "D1") {
        std::string out = kAckByte;
        for (auto rate : vat_rates) {
            // High byte first, unlike the numbers in commands: 2300 is sent as 08 FC.
            out += static_cast<char>(rate >> 8);
            out += static_cast<char>(rate & 0xFF);
        }
        return out;
    }
    if (c == "!") {
        // The receipt already open keeps its lines.
        if (open_) {
            errors_.push_back("receipt begun twice");
            return kNakByte;
        }
        open_ = true;
        total_sent_ = false;
        current_ = {};
        return kAckByte;
    }
    if (c == "line") {
        if (!open_ || total_sent_) {
            errors_.push_back("line outside a receipt");
            return {};
        }
        ElzabLine l;
        l.name = raw.substr(3, 28);
        l.quantity = u32(raw, 32);
        l.decimals = raw[36];
        l.unit = u32(raw, 41);
        l.vat_code = raw[46];
        l.value = u32(raw, 47);
        bool printable = true;
        for (unsigned char ch : l.name) printable = printable && ch >= 32 && ch <= 126;
        // The fixed bytes around the fields are checked here. A malformed line is noted but still
        // joins the receipt, so its value counts towards the sum at "$".
        if (raw.substr(1, 2) != "\x06\x20" || raw[31] != '\0' || raw.substr(37, 4) != "szt." || raw[45] != kEscByte ||
            l.decimals < 0 || l.decimals > 4 || l.vat_code < 1 || l.vat_code > 7 || !printable || l.quantity == 0 ||
            l.unit == 0 || l.value == 0)
            errors_.push_back("malformed line record");
        current_.lines.push_back(l);
        return {};
    }
    if (c == "total") {
        if (!open_ || total_sent_) errors_.push_back("total outside a receipt");
        total_sent_ = true;
        current_.total = u32(raw, 2);
        return {};
    }
    if (c == "$") {
        // 64 bits wide, so that 32-bit line values cannot wrap round to a matching total. Lines of
        // 1000 and 250 need a total of 1250; after a refusal the receipt stays open.
        std::uint64_t sum = 0;
        for (const auto& l : current_.lines) sum += l.value;
        if (!open_ || !total_sent_ || current_.lines.empty() || sum != current_.total) {
            errors_.push_back("receipt ended out of order or with a wrong total");
            return kNakByte;
        }
        printed_.push_back(current_);
        open_ = false;
        return kAckByte;
    }
    return kNakByte;
}

}  // namespace orlenta::test
