#pragma once
// A Posnet printer over a pseudo-terminal or loopback TCP. It checks every frame it gets (CRC,
// field syntax, the order of a receipt's commands) and notes each fault in errors(); it keeps the
// open receipt, the receipts printed and the counters, and answers as the printer would.
#include <map>
#include <string>
#include <vector>

#include "support/printers/printer_sim.h"

namespace orlenta::test {

struct PosnetCommand {
    std::string name;
    std::vector<std::pair<std::string, std::string>> fields;
    std::string field(const std::string& key) const;
    bool has(const std::string& key) const;
};

struct PosnetPrinted {
    std::vector<PosnetCommand> lines;
    std::vector<PosnetCommand> payments;
    std::string nip;     // from trnipset
    std::string footer;  // the footer text in force when the receipt was begun
    bool footer_nip = false;
    std::string number;
};

class PosnetSim final : public PrinterSim {
public:
    PosnetSim(SimTransport transport, FakeClock* clock);
    ~PosnetSim() override { stop(); }

    std::vector<PosnetCommand> commands();
    std::vector<std::string> command_names();
    std::vector<PosnetPrinted> printed();
    std::vector<std::string> errors();
    bool receipt_open();
    int cancels();
    // The footer the printer holds from before, as an earlier run of the program left it: a
    // printer keeps its footer until it is told another.
    void set_footer(std::string text, bool nip);

    // Someone prints a receipt at the printer itself: it counts, and is no receipt of a job. Gives
    // its number; nothing while a receipt from the computer is open, which keeps them from it.
    std::string print_by_hand();
    // Another printer of this kind takes this one's place, with nothing open on it, its last
    // receipt `last_receipt` named in `field`, a counter that moves, and cancelled receipts not
    // counted, and the name `name` where one is given; what was printed before stays listed in
    // printed().
    void swap_printer(int last_receipt, std::string field = "bt", std::string name = {});

    std::string device_name = "POSNET Thermal HD";
    // The field the counters' reply names the last receipt in; "bt" comes with "hn" beside it.
    std::string counter_field = "bt";
    // When set, the counters' reply gives this, whatever was printed: a field that counts
    // something else.
    std::string fixed_counter;
    // Whether a receipt cancelled while open counts as a receipt.
    bool counts_cancelled = false;

protected:
    std::vector<SimRequest> take_requests(std::string& buffer) override;
    std::string answer(const SimRequest& request) override;
    std::string refusal(const SimRequest& request, const std::string& code) override;
    std::string answer_ahead(const SimRequest& request) override;

private:
    std::string handle_command(const PosnetCommand& c);

    std::vector<PosnetCommand> commands_;
    std::vector<std::string> errors_;
    std::vector<PosnetPrinted> printed_;
    bool open_ = false;
    PosnetPrinted current_;
    std::string footer_;
    bool footer_nip_ = false;
    int cancels_ = 0;
    int next_number_ = 101;
};

// A reply frame as a Posnet printer writes it.
std::string posnet_reply(const std::string& name, const std::vector<std::pair<std::string, std::string>>& fields);

}  // namespace orlenta::test
