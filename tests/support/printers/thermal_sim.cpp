/*
 * Plays the printer's side of the THERMAL protocol. Arriving bytes are cut into frames, checked
 * and named, then answer() takes a receipt through greeting, opening, numbered lines and payment
 * or cancel. Most commands get an empty answer, and a failure leaves its code in error_ for the
 * next status query to collect. Public calls lock mutex_ themselves, and answers are made under
 * that same lock, so answer() must not call them.
 */
#include "support/printers/thermal_sim.h"

#include "fiscal/drivers/elzab_thermal.h"

namespace orlenta::test {

namespace {

const std::string kStart = "\x1BP";
const std::string kEnd = "\x1B\\";

std::string reply(const std::string& body) { return kStart + body + kEnd; }

// Takes the body without its checksum. A line is known by "$l" anywhere, since its number comes
// first ("12$l..."); payments are known by their opening fields alone, so what follows them may
// vary.
std::string name_of(const std::string& body) {
    if (body == "1#e" || body == "0$h" || body == "0$e" || body == "23#s" || body == "#n") return body;
    if (body.find("$l") != std::string::npos) return "line";
    if (body.starts_with("1;0$e")) return "cash";
    if (body.starts_with("0;0;0;0;0;1;0;0;0;0;0$x")) return "card";
    return "unknown";
}

}  // namespace

ThermalSim::ThermalSim(SimTransport transport, FakeClock* clock) : PrinterSim(transport, clock) { start(); }

std::vector<std::string> ThermalSim::commands() {
    std::lock_guard lock(mutex_);
    return commands_;
}

std::vector<ThermalPrinted> ThermalSim::printed() {
    std::lock_guard lock(mutex_);
    return printed_;
}

std::vector<std::string> ThermalSim::errors() {
    std::lock_guard lock(mutex_);
    return errors_;
}

bool ThermalSim::receipt_open() {
    std::lock_guard lock(mutex_);
    return open_;
}

std::string ThermalSim::print_by_hand() {
    std::lock_guard lock(mutex_);
    // A receipt open from the computer keeps the keyboard from starting another.
    if (open_) return {};
    // Lets "23#s" name this receipt although printed_ doesn't hold it: with the counter at 501
    // this returns "501", and the query then gives 502 - 1.
    counted_elsewhere_ = true;
    return std::to_string(next_number_++);
}

void ThermalSim::swap_printer(int last_receipt) {
    std::lock_guard lock(mutex_);
    drop_owed_answers();
    open_ = false;
    greeted_ = false;
    current_ = {};
    error_ = "0";
    // The counter holds the next number, so 7000 as the last receipt makes it 7001, and "23#s"
    // reads 7000.
    next_number_ = last_receipt + 1;
    counted_elsewhere_ = true;
    fixed_counter.clear();
    counts_cancelled = false;
}

int ThermalSim::cancels() {
    std::lock_guard lock(mutex_);
    return cancels_;
}

std::vector<SimRequest> ThermalSim::take_requests(std::string& buffer) {
    std::vector<SimRequest> out;
    for (;;) {
        const std::size_t start = buffer.find(kStart);
        if (start == std::string::npos) {
            // A lone ESC stays, as it may be the first half of a frame start whose "P" is still to
            // come.
            if (buffer.size() > 1 || (buffer.size() == 1 && buffer[0] != '\x1B')) {
                errors_.push_back("bytes outside a frame");
                buffer.clear();
            }
            return out;
        }
        if (start > 0) errors_.push_back("bytes before a frame");
        const std::size_t end = buffer.find(kEnd, start + 2);
        if (end == std::string::npos) {
            // Dropping what precedes the start keeps the next call from noting the same stray
            // bytes again.
            buffer.erase(0, start);
            return out;
        }
        const std::string inner = buffer.substr(start + 2, end - start - 2);
        buffer.erase(0, end + 2);
        SimRequest r;
        // The status query carries no checksum, so it is told apart first. Other frames are
        // rebuilt from their body, without its last two characters, and compared whole.
        if (inner == "#n") {
            r.command = "#n";
        } else if (inner.size() < 2 || thermal_frame(inner.substr(0, inner.size() - 2)) != kStart + inner + kEnd) {
            errors_.push_back("bad checksum in " + inner);
            // Still passed on as a request, so that answer() can set the code the next status
            // query reports.
            r.command = "bad";
        } else {
            r.raw = inner.substr(0, inner.size() - 2);
            r.command = name_of(r.raw);
            if (r.command == "unknown") errors_.push_back("unknown command " + r.raw);
            commands_.push_back(r.command);
        }
        out.push_back(std::move(r));
    }
}

std::string ThermalSim::answer_ahead(const SimRequest& request) {
    if (request.command != "23#s") return answer(request);
    // With nothing fixed and the counter at 501, this one answer reads 501 instead of 500; a fixed
    // "3" reads "4".
    return answer_one_ahead(fixed_counter, next_number_, [&] { return answer(request); });
}

std::string ThermalSim::refusal(const SimRequest& request, const std::string& code) {
    // A refused status query carries the code itself and leaves error_ waiting; any other command
    // has no reply to put it in.
    if (request.command == "#n") return reply("#E" + code);
    error_ = code;
    return {};
}

std::string ThermalSim::answer(const SimRequest& request) {
    const std::string& c = request.command;
    // An empty `why` sets the code without an entry in errors(), for requests take_requests() has
    // already noted.
    auto refuse = [&](const std::string& code, const std::string& why) {
        if (!why.empty()) errors_.push_back(why);
        error_ = code;
        return std::string();
    };
    if (c == "#n") {
        const std::string out = reply("#E" + error_);
        // Reading clears the code, so a second query gets 0. Commands that succeed don't clear it:
        // an earlier failure stays until it is asked for.
        error_ = "0";
        return out;
    }
    if (c == "bad") return refuse("2", "");
    if (c == "23#s") {
        const std::string last = !fixed_counter.empty() ? fixed_counter
                                 : !printed_.empty() || counts_from_before || counted_elsewhere_
                                     ? std::to_string(next_number_ - 1)
                                     : std::string();
        return reply("#X1/2026-12-14/3/4/5/6/7/8/" + last + "/10");
    }
    if (c == "1#e") {
        greeted_ = true;
        return {};
    }
    if (c == "0$h") {
        // Payment and cancel both reset greeted_, so every receipt needs a "1#e" of its own.
        if (!greeted_ || open_) return refuse("3", "0$h out of order");
        open_ = true;
        current_ = {};
        return {};
    }
    if (c == "line") {
        if (!open_) return refuse("3", "line without an open receipt");
        // With two lines stored the next must start with "3$l"; a repeated or skipped number gets
        // code 4 and isn't stored.
        const std::string expected_number = std::to_string(current_.lines.size() + 1) + "$l";
        if (!request.raw.starts_with(expected_number)) return refuse("4", "line out of sequence");
        current_.lines.push_back(request.raw);
        return {};
    }
    if (c == "cash" || c == "card") {
        if (!open_ || current_.lines.empty()) return refuse("3", c + " without an open receipt");
        current_.end = request.raw;
        current_.number = std::to_string(next_number_++);
        printed_.push_back(current_);
        open_ = false;
        greeted_ = false;
        return {};
    }
    if (c == "0$e") {
        // A cancel with nothing open is accepted too, but counts nowhere.
        if (open_) {
            ++cancels_;
            if (counts_cancelled) {
                ++next_number_;
                counted_elsewhere_ = true;
            }
        }
        open_ = false;
        greeted_ = false;
        return {};
    }
    return refuse("3", "");
}

}  // namespace orlenta::test
