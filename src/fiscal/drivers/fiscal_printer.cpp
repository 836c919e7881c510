#include "fiscal/drivers/fiscal_printer.h"

#include <atomic>
#include <cstdint>

namespace orlenta {

namespace {

std::atomic<bool> open_receipt_possible{true};

}  // namespace

std::string uncertain_receipt_text(std::string_view receipt_number, std::string_view cause) {
    if (cause.ends_with('.')) cause.remove_suffix(1);
    return "Drukarka nie potwierdzila zakonczenia paragonu " + std::string(receipt_number) + ": " + std::string(cause) +
           ". Paragon mogl sie wydrukowac: sprawdz go na drukarce, zanim zlecisz go ponownie.";
}

std::string not_printed_receipt_text(std::string_view receipt_number, std::string_view cause,
                                     std::string_view counter) {
    if (cause.ends_with('.')) cause.remove_suffix(1);
    return "Drukarka nie potwierdzila zakonczenia paragonu " + std::string(receipt_number) + ": " + std::string(cause) +
           ". Licznik paragonow drukarki sie nie zmienil (" + std::string(counter) +
           "), wiec paragon nie zostal wydrukowany; mozna go zlecic ponownie.";
}

namespace {

// A receipt number as a count: digits alone, no sign, no more than a count can hold.
std::optional<std::uint64_t> counter_value(const std::optional<std::string>& text) {
    if (!text || text->empty() || text->size() > 18) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : *text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

}  // namespace

CounterVerdict judge_receipt_counter(const std::optional<std::string>& before, const std::optional<std::string>& after) {
    const auto b = counter_value(before), a = counter_value(after);
    if (!b || !a) return CounterVerdict::Unknown;
    if (*a == *b) return CounterVerdict::NotPrinted;
    if (*a == *b + 1) return CounterVerdict::Printed;
    return CounterVerdict::Unknown;
}

void let_late_answer_in(PrinterLink& link, std::vector<std::string>& trace,
                        std::string (*printable)(std::string_view)) {
    // However much comes meanwhile, the wait is the grace and no longer.
    constexpr std::size_t ENOUGH = 64 * 1024;
    if (auto late = read_exact_within(link, ENOUGH, LATE_ANSWER_GRACE); late && !late->empty())
        trace.push_back("< " + printable(*late));
    purge_input(link);
}

Result<PrintedReceipt> settle_unconfirmed_end(std::string_view receipt_number, std::string_view cause,
                                              const std::optional<std::string>& before,
                                              const std::optional<std::string>& now, PrintedReceipt printed,
                                              ReceiptFailure& failure) {
    switch (judge_receipt_counter(before, now)) {
        case CounterVerdict::Printed:
            printed.number = now;
            return printed;
        case CounterVerdict::NotPrinted:
            failure = ReceiptFailure::Plain;
            return fail(not_printed_receipt_text(receipt_number, cause, *now));
        case CounterVerdict::Unknown: break;
    }
    failure = ReceiptFailure::Uncertain;
    return fail(uncertain_receipt_text(receipt_number, cause));
}

bool receipt_may_be_open() { return open_receipt_possible.load(); }

void note_receipt_may_be_open(bool open) { open_receipt_possible.store(open); }

}  // namespace orlenta
