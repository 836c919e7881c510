#pragma once
// The frame of a printer simulator: it listens on a pseudo-terminal (the driver opens the slave
// as a serial port) or on a loopback TCP port, splits what arrives into requests, lets the
// protocol answer them, and applies the faults a test asks for. A protocol plugs in by telling
// requests apart and answering them.
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "fiscal/serial/serial.h"
#include "support/fake_clock.h"

namespace orlenta::test {

enum class SimTransport { Pty, Tcp };

inline const char* transport_name(SimTransport t) { return t == SimTransport::Pty ? "Pty" : "Tcp"; }

// Where a TCP printer listens: any loopback address, and port 0 for one the system picks.
struct SimTcpAddress {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
};

// What a test can make the printer do with a request instead of answering it normally.
struct SimFault {
    enum class Action {
        Refuse,  // answer with the protocol's refusal carrying `code`; nothing changes
        Silent,  // take the request and say nothing
        Late,    // handle it, but answer only `delay` later
        Close,   // hang up without answering
        Raw,     // send `raw` instead of the answer; nothing changes
        Lost,    // handle it, and lose its answer on the line
        Ahead,   // answer a counter reading one receipt ahead of the counter; nothing changes
        Stale,   // handle it, and answer behind `raw`: another command's answer left on the line
    };
    std::string command;  // the request it applies to; empty for any
    Action action = Action::Silent;
    std::string code;
    std::chrono::milliseconds delay{0};
    std::string raw;
    int times = 1;  // how many requests it applies to; -1 for every one
    int skip = 0;   // how many matching requests it lets pass before it applies
    // When set, it applies only to a request that comes right after one of this name on the same
    // link: the answer to a command that the printer gives through the query after it.
    std::string after;

    static SimFault make(std::string command, Action action) {
        SimFault f;
        f.command = std::move(command);
        f.action = action;
        return f;
    }
    static SimFault refuse(std::string command, std::string code) {
        SimFault f = make(std::move(command), Action::Refuse);
        f.code = std::move(code);
        return f;
    }
    static SimFault late(std::string command, std::chrono::milliseconds delay) {
        SimFault f = make(std::move(command), Action::Late);
        f.delay = delay;
        return f;
    }
    static SimFault lost(std::string command) { return make(std::move(command), Action::Lost); }
    static SimFault raw_reply(std::string command, std::string bytes) {
        SimFault f = make(std::move(command), Action::Raw);
        f.raw = std::move(bytes);
        return f;
    }
    static SimFault stale_before(std::string command, std::string bytes) {
        SimFault f = make(std::move(command), Action::Stale);
        f.raw = std::move(bytes);
        return f;
    }
};

struct SimRequest {
    std::string command;
    std::string raw;
};

// A request as the printer handled it, for a caller that follows the printer's side of a long run.
struct SimLogEntry {
    std::chrono::steady_clock::time_point at;  // when it was handled
    std::string command;
    std::string raw;
    std::optional<SimFault> fault;  // the fault that took it instead of the normal answer
    std::string reply;              // the answer made, sent or not (a lost one too)
    // How long after `at` its answer left or is due to leave; none when no answer goes out. An
    // answer due later is dropped all the same when the printer hangs up first.
    std::optional<std::chrono::milliseconds> wait;
};

// The answer of a printer whose counter gives `fixed` when set, else `next` - 1, as if one more
// receipt had been counted, for this answer alone.
template <class Answer>
std::string answer_one_ahead(std::string& fixed, int& next, const Answer& answer) {
    const std::string kept = fixed;
    if (!kept.empty() && kept.find_first_not_of("0123456789") == std::string::npos)
        fixed = std::to_string(std::stoll(kept) + 1);
    ++next;
    std::string out = answer();
    --next;
    fixed = kept;
    return out;
}

class PrinterSim : public LinkPeer {
public:
    PrinterSim(SimTransport transport, FakeClock* clock, SimTcpAddress at = {});
    ~PrinterSim() override;
    PrinterSim(const PrinterSim&) = delete;
    PrinterSim& operator=(const PrinterSim&) = delete;

    // Opens the transport and starts answering. Subclasses call it at the end of their constructor.
    void start();
    // Stops answering and closes the transport; the destructor of a subclass calls it first.
    void stop();

    // A link to this printer, as the program would open it, on the simulator's clock.
    PrinterLink open_link();
    // Where the program would open it: the pseudo-terminal's name, the loopback address.
    const std::string& pty_path() const { return pty_path_; }
    const sockaddr_storage& tcp_address() const { return address_; }

    void add_fault(SimFault fault);
    // Bytes the printer sends unasked, such as a late answer meant for a program that has gone
    // since: over a pseudo-terminal at once, returning when they wait at the port; over TCP to
    // the connection open now, or else to the next one as soon as it is taken.
    void send_unasked(std::string bytes);
    bool settled(std::uint64_t link_written, std::uint64_t link_read) override;
    bool hung_up() const { return closed_.load(); }
    // Drops the faults not yet applied.
    void clear_faults();
    // Makes every answer held back by a late fault due now: a test that gave one a delay longer
    // than it will ever wait decides itself when the program gets it.
    void answer_late_now();
    // From now on every handled request is kept for log_from().
    void keep_log();
    // The handled requests from the `from`th on.
    std::vector<SimLogEntry> log_from(std::size_t from);
    // A pseudo-terminal printer that hangs up comes back at once on a new pseudo-terminal, as a
    // printer whose cable was pulled and put back; `moved` is told its name (on the simulator's
    // thread). The answers it still owed the old link are dropped.
    void come_back_after_hang_up(std::function<void(const std::string& pty_path)> moved);
    // Lets a program open the pseudo-terminal again after one that held it exclusively was killed
    // without letting go of it.
    void release_exclusive_hold();
    // Runs `change` under the lock the answers are made under: a setting changed while it runs.
    void adjust(const std::function<void()>& change);
    // The TCP port it listens on.
    std::uint16_t tcp_port() const;
    // Whether answers leave in the order of their requests, as from a printer on one line: an
    // answer held back holds back every answer after it. Off, a late answer lets the later ones by.
    std::atomic<bool> in_order{false};

    // The time the simulator spent on requests, from reading them to writing their answers.
    std::chrono::nanoseconds busy() const { return std::chrono::nanoseconds(busy_ns_.load()); }

protected:
    // Splits complete requests off the front of `buffer`; incomplete ones stay.
    virtual std::vector<SimRequest> take_requests(std::string& buffer) = 0;
    // The answer to a request (empty for none), changing the printer's state.
    virtual std::string answer(const SimRequest& request) = 0;
    virtual std::string refusal(const SimRequest& request, const std::string& code) = 0;
    // The answer to a counter reading as if one more receipt had been counted; a printer that
    // keeps no counter answers as always.
    virtual std::string answer_ahead(const SimRequest& request) { return answer(request); }

    // Guards the subclass's state together with the faults.
    std::mutex mutex_;
    // Forgets the answers still owed (under mutex_): the printer that owed them has gone.
    void drop_owed_answers() { late_.clear(); }

private:
    void open_pty();
    void come_back(std::string& buffer);
    void run();
    void handle(const SimRequest& request);
    void send(std::string_view bytes);
    // An answer on its way: now, or behind one held back when answers keep their order. Gives
    // how long it waits, or none for no answer.
    std::optional<std::chrono::milliseconds> pass_on(std::string bytes);
    void hang_up();
    LinkTime now() const;

    SimTransport transport_;
    FakeClock* clock_;
    SimTcpAddress at_;
    int listen_fd_ = -1;
    int conn_fd_ = -1;
    int pty_slave_fd_ = -1;
    std::string pty_path_;
    sockaddr_storage address_{};
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> closed_{false};
    std::atomic<std::uint64_t> received_{0}, handled_{0}, sent_{0};
    // The counts when the link open now was opened.
    std::atomic<std::uint64_t> base_handled_{0}, base_sent_{0};
    std::atomic<std::int64_t> busy_ns_{0};
    std::vector<SimFault> faults_;
    std::string previous_;  // the request handled last on this link
    bool keep_log_ = false;
    std::vector<SimLogEntry> log_;
    std::function<void(const std::string&)> moved_;
    struct LateAnswer {
        LinkTime due;
        std::string bytes;
    };
    std::vector<LateAnswer> late_;
    std::string unasked_;
};

}  // namespace orlenta::test
