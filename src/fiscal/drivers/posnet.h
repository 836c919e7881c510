#pragma once
// Posnet printers: text commands of two-letter fields, framed STX body "#" CRC ETX, where the
// CRC is CRC-16/XMODEM of the body written as four upper-case hex digits.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "fiscal/drivers/fiscal_printer.h"
#include "fiscal/serial/serial.h"

namespace orlenta {

struct PosnetField {
    std::string name;
    std::string value;
};
using PosnetFields = std::vector<PosnetField>;

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;

std::uint16_t posnet_crc16(std::string_view bytes);
// The whole frame of a command: STX, name, TAB, each field's name, value and TAB, "#", CRC, ETX.
Bytes posnet_frame(std::string_view command, const PosnetFields& fields);
// A frame as one readable trace line: [STX], [ETX], [TAB], [1B] for other non-printable bytes.
std::string posnet_trace_text(std::string_view bytes);
// The first reply frame in the bytes read: the name of the command it answers, its fields and
// the offset just past its ETX.
struct PosnetReply {
    std::string name;
    PosnetFields fields;
    std::size_t end = 0;
};
// The first frame, or the text of its frame fault; a refusal is judged by the caller.
Result<PosnetReply> posnet_read_frame(std::string_view bytes);
// The fields of a reply, or the text of its frame fault or of the printer's refusal.
Result<PosnetFields> posnet_parse_reply(std::string_view bytes);
// The user's text for a refusal's error code.
std::string posnet_error_text(std::string_view code);
// The printer's VAT slot for a rate text.
std::string posnet_vat_slot(std::string_view rate);
// A quantity text as the printer takes it, with three decimals; "1.000" when it is no positive
// number.
std::string posnet_quantity(std::string_view quantity);
// The counter in the counters' reply: the field "bt", else "hn", else "pc", when its value is a
// number.
std::optional<CounterReading> posnet_counter_reading(const Result<PosnetFields>& counters);
// The receipt number from the counters' reply, when there is one.
std::optional<std::string> posnet_receipt_number(const Result<PosnetFields>& counters);

// Whether some printer's footer may still hold a buyer's NIP. The printer keeps its footer through
// restarts of the program, so the record must outlive the program too. Nothing the printer answers
// tells one printer of a model from another, so a path leaves the record only once a footer
// without the NIP was taken on the link that took the one with it, or by a printer whose receipt
// counter reads what the one left with the NIP read last (the same printer, nothing printed on it
// since); another printer swapped in behind the path may take the footer while the one with the NIP
// waits to come back. Until then every printer, on whatever path, is one that may hold it.
class NipFooterRecord {
public:
    virtual ~NipFooterRecord() = default;
    // A record that cannot be read counts as one that holds a NIP.
    virtual Result<bool> may_hold_nip() = 0;
    // Before a footer with a NIP goes to the printer reached now: true when this put it on record,
    // false when a NIP was on record for that printer already, which then stays.
    virtual Result<bool> note_nip() = 0;
    // Takes off record the NIP that note_nip put there.
    virtual Status forget_nip() = 0;
    // The NIP stays in the footer of the printer reached now, whose counter reads `reading`. A
    // record that keeps no readings lets no path go by them.
    virtual void note_left_with(const std::string& reading) {}
    // The printer reached now, whose counter reads `reading`, took a footer without the NIP: the
    // path leaves the record where the one left with the NIP read the same.
    virtual void forget_nip_of(const std::string& reading) {}
};

// The record of a driver that was given none: in memory, for the life of the process.
std::shared_ptr<NipFooterRecord> memory_nip_footer_record();

// How a reading names the printer in the footer's record: its field, value and name.
std::string footer_reading_text(const CounterReading& reading);

// Back to what a program that has just started knows of the printer's footer when no record on
// disk is kept; for tests.
void reset_posnet_footer_state();

// The text of a receipt not printed because the footer could not be rid of an earlier NIP.
std::string footer_not_cleared_text(std::string_view receipt_number, std::string_view cause);

class PosnetDriver final : public FiscalPrinter {
public:
    explicit PosnetDriver(PrinterLink link, std::shared_ptr<NipFooterRecord> footer = memory_nip_footer_record(),
                          std::shared_ptr<CounterRecord> counters = memory_counter_record())
        : link_(std::move(link)), footer_(std::move(footer)), counters_(std::move(counters)) {}

    Result<PrintedReceipt> print_receipt(const Payload& payload, const std::string& cashier,
                                         bool print_buyer) override;
    Result<std::string> status() override;
    std::string trace() const override { return driver_trace(trace_); }
    ReceiptFailure last_failure() const override { return failure_; }
    // "scnt" before a receipt.
    std::optional<CounterReading> read_receipt_counter() override;
    CounterNow read_counter_now() override;
    bool link_lost() const override { return link_.broken(); }

    // One exchange: the command goes out, the reply's fields come back. A reply to another
    // command is passed over.
    Result<PosnetFields> posnet_transact(std::string_view command, const PosnetFields& fields);
    // The footer for the cashier, with the buyer's NIP when one is given. Without a NIP and with
    // a blank cashier nothing is sent.
    Status posnet_set_footer(const std::string& cashier, const std::optional<std::string>& nip);

private:
    // What is known of the footer of the printer on this link.
    enum class Footer {
        Unknown,  // as the record says: this link has not replaced it yet
        Clean,    // a footer without a NIP was taken on this link since it opened
        Nip,      // a footer with the NIP of the receipt under way may have been taken
    };

    // Cancels the open receipt. Only a cancel carried out, or refused because none is open, says no
    // receipt is open any more.
    void cancel();
    // The footer before the receipt: the cashier's as always, or, unless this link already
    // replaced it, one without a NIP first while the record says some footer may hold one.
    // `reading`: the counter read before the receipt.
    Status set_receipt_footer(const Payload& payload, const std::string& cashier,
                              const std::optional<CounterReading>& reading);
    // The footer without a NIP: the cashier's, or for a blank cashier the text the cleaning of a
    // blank name gives, since an empty footer is no text a printer takes.
    Result<PosnetFields> replace_footer(const std::string& cashier);
    // After a receipt that sent a footer with its NIP, whatever became of the receipt: the footer
    // without it, on the same link, which alone can take the NIP off record.
    void restore_footer(const std::string& cashier);
    // The receipt from "trinit" on; `counter` is the reading before it.
    Result<PrintedReceipt> print_begun(const Payload& payload,
                                       const std::vector<std::pair<std::string, std::int64_t>>& parts,
                                       const std::string& cashier, const std::optional<std::string>& nip,
                                       CounterBefore& counter);
    // The counter once it settles, with the printer's name.
    std::optional<CounterReading> settled_counter();
    // Cancels the receipt open after the counter was read for it, and reads it again.
    Status cancel_and_read_again(CounterBefore& counter);
    // The name the printer gives itself ("sdev"), asked once per link; none when it gives none.
    const std::optional<std::string>& printer_name();

    std::vector<std::string> trace_;
    PrinterLink link_;
    std::shared_ptr<NipFooterRecord> footer_;
    Footer footer_state_ = Footer::Unknown;
    // Whether the receipt under way put its NIP on record, and whether its footer with the NIP
    // went without an answer (a late one would be read as the answer to the next footer).
    bool nip_noted_ = false;
    bool nip_footer_unanswered_ = false;
    ReceiptFailure failure_ = ReceiptFailure::Plain;
    CounterWitness counters_;
    // Whether the last exchange ended in the printer's refusal, as opposed to no readable answer,
    // and whether it was refused for the state of the transaction.
    bool refused_ = false;
    bool wrong_state_ = false;
    // The printer's refusal of the last cancel of this receipt, for another reason than that none
    // is open: why a footer or a begin that meets the receipt still open fails.
    std::optional<std::string> cancel_refused_;
    bool name_asked_ = false;
    std::optional<std::string> name_;
    // The counter read after the end of the receipt under way.
    std::optional<CounterReading> after_;
};

}  // namespace orlenta
