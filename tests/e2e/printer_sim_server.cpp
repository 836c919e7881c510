// A printer simulator as a process of its own, for the end-to-end tests and the soak: it listens on
// a pseudo-terminal, prints "pty <path>" once the port can be opened, then "command <name>" for
// every command it takes and "printed <number>" for every receipt it prints. A line "sync" on its
// standard input is answered with "synced" once every command taken and receipt printed before
// the line was read has been told: what a test counts after that answer is complete.
//   printer_sim_server [--protocol posnet|elzab|thermal] [--link <path>] [--log] [--in-order]
//                      [--late <command> <milliseconds>]...
//   --protocol   the printer's protocol (default posnet); a THERMAL printer has a past, so that
//                its last receipt number is known before it prints one, and an ELZAB one says in
//                its status byte that a receipt is open
//   --link       keeps a symbolic link at <path> to the printer's pseudo-terminal; a printer that
//                hangs up comes back at once on a new one, and the link follows it ("link <path>")
//   --log        also prints "request <ms> <command> <how> <total> <wait> <counter>" for every
//                request handled (the time on the monotonic clock in milliseconds; how: ok, or the
//                fault that took it: refuse, silent, late:<ms>, close, raw, lost, ahead, stale; total: the
//                receipt total in grosze of an end or total command, else -; wait: how many
//                milliseconds later its answer left or is due to leave, - for none; counter: what
//                a counter reading answered, as <field>:<value>, the field a POSNET printer named
//                and 9 for THERMAL's ninth field, else -), "receipt <ms> <number> <total>" for
//                every receipt printed on a command (number - when the printer gives none), and
//                "hand <ms> <number>" for every one printed by hand, which no receipt line names
//   --in-order   answers leave in the order of their requests, as on one line: an answer held
//                back holds back every answer after it
//   --late       answers that command that much later
// Further lines on its standard input:
//   fault <command|*> <after|-> refuse <code> | silent | late <ms> | close | raw <hex> | lost |
//         ahead | stale <hex>
//                the next request of that command (right after one named <after>) gets the fault
//                (lost: carried out, its answer lost on the line; ahead: a counter reading
//                answered one receipt ahead; stale: carried out, its answer behind those bytes)
//   clear        drops the faults not yet applied ("cleared")
//   release      lets a program open the port again after one that held it was killed
//   cancel       someone at an ELZAB printer cancels the receipt left open on it
//   answer       sends at once the answers that --late or a late fault still holds back
// and for a POSNET or THERMAL printer, whose receipt counter they concern:
//   hand         someone prints a receipt at the printer itself: no job's receipt, counted
//   swap <last> [<field> [<name>]]
//                another printer of the same protocol takes this one's place: no receipt open,
//                no answer owed, its last receipt <last>, named in <field> (POSNET: bt, which comes
//                with hn, or another name answered alone), its counter moving, cancelled receipts
//                not counted; a POSNET printer calls itself <name> where one is given
//   counter fixed <value> | moves
//                the counter reading gives <value> whatever is printed (a field that counts
//                something else), or follows the receipts again
//   counts-cancelled on | off
//                whether a receipt cancelled while open counts as a receipt
// Ends on SIGTERM or SIGINT, and when its standard input is a pipe that closes (the test ended or
// died).
#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/drivers/posnet.h"
#include "support/printers/elzab_sim.h"
#include "support/printers/posnet_sim.h"
#include "support/printers/thermal_sim.h"

using namespace orlenta::test;

namespace {

struct Receipt {
    std::string number;  // "-" when the printer gives none
    long long total = 0;
};

// One protocol's simulator and what the reports need of it.
struct Printer {
    std::shared_ptr<PrinterSim> sim;
    std::function<std::vector<std::string>()> commands;
    std::function<std::vector<Receipt>()> receipts;
    std::function<std::vector<std::string>()> errors;
    // The receipt total an end or total command carries, or -1.
    std::function<long long(const SimLogEntry&)> total_of;
    std::function<void()> cancel = [] {};
    // What the counter reading in an answer gives, as "<field>:<value>", or "-".
    std::function<std::string(const SimLogEntry&)> counter_of = [](const SimLogEntry&) { return "-"; };
    // Of a printer with a receipt counter (none for ELZAB): a receipt printed by hand (its
    // number), another printer in its place, the reading fixed at a value (or moving for ""),
    // cancelled receipts counted.
    std::function<std::string()> hand;
    std::function<void(int last, const std::string& field, const std::string& name)> swap;
    std::function<void(const std::string& value)> fix_counter;
    std::function<void(bool)> count_cancelled;
};

// The counter commands of a simulator that keeps a receipt counter.
template <class Sim>
void add_counter(Printer& p, const std::shared_ptr<Sim>& s) {
    p.hand = [s] { return s->print_by_hand(); };
    p.fix_counter = [s](const std::string& value) { s->adjust([&] { s->fixed_counter = value; }); };
    p.count_cancelled = [s](bool on) { s->adjust([&] { s->counts_cancelled = on; }); };
}

long long digits_at(const std::string& s, std::size_t at) {
    long long v = 0;
    std::size_t i = at;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) v = v * 10 + (s[i] - '0');
    return i == at ? -1 : v;
}

// "12.30" (up to the first "/") after the last CR of a THERMAL end command, in grosze.
long long thermal_end_total(const std::string& body) {
    const std::size_t cr = body.rfind('\r');
    if (cr == std::string::npos) return -1;
    const long long zl = digits_at(body, cr + 1);
    const std::size_t dot = body.find('.', cr + 1);
    if (zl < 0 || dot == std::string::npos) return -1;
    const long long gr = digits_at(body, dot + 1);
    return gr < 0 ? -1 : zl * 100 + gr;
}

Printer posnet() {
    auto s = std::make_shared<PosnetSim>(SimTransport::Pty, nullptr);
    Printer p{s};
    p.commands = [s] { return s->command_names(); };
    p.receipts = [s] {
        std::vector<Receipt> out;
        for (const auto& r : s->printed()) {
            long long total = 0;
            for (const auto& l : r.lines) total += std::stoll(l.field("wa"));
            out.push_back({r.number, total});
        }
        return out;
    };
    p.errors = [s] { return s->errors(); };
    p.total_of = [](const SimLogEntry& e) {
        const std::size_t at = e.raw.find("\tto");
        return e.command == "trend" && at != std::string::npos ? digits_at(e.raw, at + 3) : -1;
    };
    // The fields the program takes the last receipt's number from, in its order.
    p.counter_of = [](const SimLogEntry& e) -> std::string {
        if (e.command != "scnt") return "-";
        // The counters' reply, past another command's answer in front of it.
        std::string_view rest = e.reply;
        auto frame = orlenta::posnet_read_frame(rest);
        while (frame && frame->name != "scnt" && frame->name != "ERR") {
            rest.remove_prefix(frame->end);
            frame = orlenta::posnet_read_frame(rest);
        }
        if (!frame || frame->name != "scnt") return "-";
        for (const char* name : {"bt", "hn", "pc"})
            for (const auto& f : frame->fields)
                if (f.name == name) return f.name + ":" + (f.value.empty() ? "-" : f.value);
        return "-";
    };
    add_counter(p, s);
    p.swap = [s](int last, const std::string& field, const std::string& name) {
        s->swap_printer(last, field.empty() ? "bt" : field, name);
    };
    return p;
}

Printer thermal() {
    auto s = std::make_shared<ThermalSim>(SimTransport::Pty, nullptr);
    s->counts_from_before = true;
    Printer p{s};
    p.commands = [s] { return s->commands(); };
    p.receipts = [s] {
        std::vector<Receipt> out;
        for (const auto& r : s->printed()) out.push_back({r.number, thermal_end_total(r.end)});
        return out;
    };
    p.errors = [s] { return s->errors(); };
    p.total_of = [](const SimLogEntry& e) {
        return e.command == "cash" || e.command == "card" ? thermal_end_total(e.raw) : -1;
    };
    p.counter_of = [](const SimLogEntry& e) -> std::string {
        const auto number = e.command == "23#s" ? orlenta::thermal_receipt_number(e.reply) : std::nullopt;
        return number ? "9:" + *number : "-";
    };
    add_counter(p, s);
    p.swap = [s](int last, const std::string&, const std::string&) { s->swap_printer(last); };
    return p;
}

Printer elzab() {
    auto s = std::make_shared<ElzabSim>(SimTransport::Pty, nullptr);
    s->reports_open_document = true;
    Printer p{s};
    p.commands = [s] { return s->commands(); };
    p.receipts = [s] {
        std::vector<Receipt> out;
        for (const auto& r : s->printed()) out.push_back({"-", r.total});
        return out;
    };
    p.errors = [s] { return s->errors(); };
    p.total_of = [](const SimLogEntry& e) -> long long {
        if (e.command != "total" || e.raw.size() < 6) return -1;
        std::uint32_t v = 0;
        for (int i = 5; i >= 2; --i) v = (v << 8) | static_cast<unsigned char>(e.raw[i]);
        return v;
    };
    p.cancel = [s] { s->cancel_open_receipt(); };
    return p;
}

double monotonic_ms(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

std::string how(const std::optional<SimFault>& f) {
    if (!f) return "ok";
    switch (f->action) {
        case SimFault::Action::Refuse: return "refuse";
        case SimFault::Action::Silent: return "silent";
        case SimFault::Action::Late: return "late:" + std::to_string(f->delay.count());
        case SimFault::Action::Close: return "close";
        case SimFault::Action::Raw: return "raw";
        case SimFault::Action::Lost: return "lost";
        case SimFault::Action::Ahead: return "ahead";
        case SimFault::Action::Stale: return "stale";
    }
    return "?";
}

// "fault <command|*> <after|-> <action> [<value>]" as a fault, or nothing when it does not read.
std::optional<SimFault> read_fault(const std::string& line) {
    std::istringstream in(line);
    std::string word, command, after, action, value;
    in >> word >> command >> after >> action >> value;
    SimFault f;
    if (action == "refuse" && !value.empty()) f = SimFault::refuse("", value);
    else if (action == "silent") f = SimFault::make("", SimFault::Action::Silent);
    else if (action == "close") f = SimFault::make("", SimFault::Action::Close);
    else if (action == "lost") f = SimFault::lost("");
    else if (action == "ahead") f = SimFault::make("", SimFault::Action::Ahead);
    else if (action == "late" && !value.empty()) f = SimFault::late("", std::chrono::milliseconds(std::stoll(value)));
    else if ((action == "raw" || action == "stale") && !value.empty() && value.size() % 2 == 0) {
        std::string bytes;
        for (std::size_t i = 0; i < value.size(); i += 2) bytes += static_cast<char>(std::stoi(value.substr(i, 2), nullptr, 16));
        f = action == "raw" ? SimFault::raw_reply("", bytes) : SimFault::stale_before("", bytes);
    } else {
        return std::nullopt;
    }
    f.command = command == "*" ? "" : command;
    f.after = after == "-" ? "" : after;
    return f;
}

// Points `link` at `target` in one step: whoever opens the link finds the old port or the new one.
void point_link(const std::string& link, const std::string& target) {
    const std::string temporary = link + ".new";
    std::filesystem::remove(temporary);
    std::filesystem::create_symlink(target, temporary);
    std::filesystem::rename(temporary, link);
}

// A line of the counter commands, carried out; false when it does not read or the printer keeps
// no counter.
bool counter_command(Printer& printer, const std::string& line) {
    std::istringstream in(line);
    std::string word, a, b, c;
    in >> word >> a >> b >> c;
    if (!printer.hand) return false;
    if (word == "hand" && a.empty()) {
        // Refused while a receipt is open: nothing was printed, nothing to tell.
        if (const std::string number = printer.hand(); !number.empty()) {
            std::printf("hand %.3f %s\n", monotonic_ms(std::chrono::steady_clock::now()), number.c_str());
            std::fflush(stdout);
        }
    } else if (word == "swap" && !a.empty() && digits_at(a, 0) >= 0) {
        printer.swap(static_cast<int>(digits_at(a, 0)), b, c);
    } else if (word == "counter" && a == "fixed" && !b.empty()) {
        printer.fix_counter(b);
    } else if (word == "counter" && a == "moves" && b.empty()) {
        printer.fix_counter("");
    } else if (word == "counts-cancelled" && (a == "on" || a == "off") && b.empty()) {
        printer.count_cancelled(a == "on");
    } else {
        return false;
    }
    return true;
}

int usage() {
    std::fprintf(stderr,
                 "usage: printer_sim_server [--protocol posnet|elzab|thermal] [--link <path>] [--log] [--in-order] "
                 "[--late <command> <milliseconds>]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    std::string protocol = "posnet", link;
    bool log = false, in_order = false;
    std::vector<SimFault> late;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--protocol" && i + 1 < argc) {
            protocol = argv[++i];
        } else if (a == "--link" && i + 1 < argc) {
            link = argv[++i];
        } else if (a == "--log") {
            log = true;
        } else if (a == "--in-order") {
            in_order = true;
        } else if (a == "--late" && i + 2 < argc) {
            SimFault f = SimFault::late(argv[i + 1], std::chrono::milliseconds(std::stoi(argv[i + 2])));
            f.times = -1;
            late.push_back(f);
            i += 2;
        } else {
            return usage();
        }
    }
    Printer printer;
    if (protocol == "posnet") printer = posnet();
    else if (protocol == "thermal") printer = thermal();
    else if (protocol == "elzab") printer = elzab();
    else return usage();
    PrinterSim& sim = *printer.sim;
    sim.in_order = in_order;
    for (auto& f : late) sim.add_fault(f);
    if (log) sim.keep_log();
    if (!link.empty()) {
        point_link(link, sim.pty_path());
        sim.come_back_after_hang_up([link](const std::string& path) {
            try {
                point_link(link, path);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "printer_sim_server: %s\n", e.what());
            }
            std::printf("link %s\n", path.c_str());
            std::fflush(stdout);
        });
    }
    std::printf("pty %s\n", sim.pty_path().c_str());
    std::fflush(stdout);

    // Syncs asked for so far; the reporter answers each once it has told what came before it.
    static std::atomic<unsigned> syncs{0};
    struct stat st{};
    if (::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode))) {
        std::thread([&sim, &printer] {
            char buf[256];
            std::string line;
            for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) {
                for (ssize_t i = 0; i < n; ++i) {
                    if (buf[i] != '\n') {
                        if (line.size() < 512) line += buf[i];
                        continue;
                    }
                    if (line == "sync") {
                        ++syncs;
                    } else if (line.starts_with("fault ")) {
                        if (auto f = read_fault(line)) sim.add_fault(*f);
                        else std::fprintf(stderr, "printer_sim_server: cannot read %s\n", line.c_str());
                    } else if (line == "clear") {
                        sim.clear_faults();
                        std::printf("cleared\n");
                        std::fflush(stdout);
                    } else if (line == "release") {
                        sim.release_exclusive_hold();
                    } else if (line == "cancel") {
                        printer.cancel();
                    } else if (line == "answer") {
                        sim.answer_late_now();
                    } else if (!counter_command(printer, line)) {
                        std::fprintf(stderr, "printer_sim_server: cannot read %s\n", line.c_str());
                    }
                    line.clear();
                }
            }
            ::kill(::getpid(), SIGTERM);
        }).detach();
    }
    std::thread([&sim, &printer, log] {
        std::size_t reported = 0;
        std::size_t commands = 0;
        std::size_t requests = 0;
        unsigned answered = 0;
        for (;;) {
            // Read before the simulator's state: whatever it did before the request is told below.
            const unsigned asked = syncs.load();
            if (log) {
                for (const auto& e : sim.log_from(requests)) {
                    ++requests;
                    const long long total = printer.total_of(e);
                    std::printf("request %.3f %s %s %s %s %s\n", monotonic_ms(e.at), e.command.c_str(),
                                how(e.fault).c_str(), total < 0 ? "-" : std::to_string(total).c_str(),
                                e.wait ? std::to_string(e.wait->count()).c_str() : "-", printer.counter_of(e).c_str());
                }
            }
            const auto names = printer.commands();
            for (; commands < names.size(); ++commands) std::printf("command %s\n", names[commands].c_str());
            const auto printed = printer.receipts();
            for (; reported < printed.size(); ++reported) {
                std::printf("printed %s\n", printed[reported].number.c_str());
                if (log)
                    std::printf("receipt %.3f %s %lld\n", monotonic_ms(std::chrono::steady_clock::now()),
                                printed[reported].number.c_str(), printed[reported].total);
            }
            for (; answered < asked; ++answered) std::printf("synced\n");
            std::fflush(stdout);
            std::this_thread::sleep_for(std::chrono::milliseconds(log ? 5 : 20));
        }
    }).detach();
    int sig = 0;
    sigwait(&stop, &sig);
    for (const auto& e : printer.errors()) std::fprintf(stderr, "simulator: %s\n", e.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
