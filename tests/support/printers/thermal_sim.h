#pragma once
// An Elzab printer in the THERMAL protocol over a pseudo-terminal or loopback TCP. Commands get
// no answer of their own: the status query that follows reports the error code of the last one.
// It checks every frame's checksum and the order of a receipt's commands, and notes each fault
// in errors(). Fault names: "1#e", "0$h", "line", "cash", "card", "0$e", "23#s" and "#n" (the
// status query); refusing a command makes the next status query report the code.
#include <string>
#include <vector>

#include "support/printers/printer_sim.h"

namespace orlenta::test {

struct ThermalPrinted {
    std::vector<std::string> lines;  // the bodies of the line commands
    std::string end;                 // the body of the end command
    std::string number;
};

class ThermalSim final : public PrinterSim {
public:
    ThermalSim(SimTransport transport, FakeClock* clock);
    ~ThermalSim() override { stop(); }

    // The names of the commands received, status queries left out.
    std::vector<std::string> commands();
    std::vector<ThermalPrinted> printed();
    std::vector<std::string> errors();
    bool receipt_open();
    int cancels();

    // Whether "23#s" names a last receipt before this simulator printed one, as a printer with a
    // past does: the number before its first.
    bool counts_from_before = true;
    // Someone prints a receipt at the printer itself: it counts, and is no receipt of a job. Gives
    // its number; nothing while a receipt from the computer is open, which keeps them from it.
    std::string print_by_hand();
    // Another printer of this kind takes this one's place, with nothing open on it, its last
    // receipt `last_receipt`, a counter that moves, and cancelled receipts not counted; what was
    // printed before stays listed in printed().
    void swap_printer(int last_receipt);
    // When set, "23#s" gives this as the last receipt, whatever was printed.
    std::string fixed_counter;
    // Whether a receipt cancelled while open counts as a receipt.
    bool counts_cancelled = false;

protected:
    std::vector<SimRequest> take_requests(std::string& buffer) override;
    std::string answer(const SimRequest& request) override;
    std::string refusal(const SimRequest& request, const std::string& code) override;
    std::string answer_ahead(const SimRequest& request) override;

private:
    std::vector<std::string> commands_;
    std::vector<std::string> errors_;
    std::vector<ThermalPrinted> printed_;
    bool open_ = false;
    bool greeted_ = false;
    ThermalPrinted current_;
    std::string error_ = "0";
    int cancels_ = 0;
    int next_number_ = 501;
    // Whether a receipt counted that is not in printed_ (by hand, or cancelled).
    bool counted_elsewhere_ = false;
};

}  // namespace orlenta::test
