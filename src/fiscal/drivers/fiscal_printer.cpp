#include "fiscal/drivers/fiscal_printer.h"

#include <atomic>

namespace orlenta {

namespace {

std::atomic<bool> open_receipt_possible{true};

}  // namespace

std::string uncertain_receipt_text(std::string_view receipt_number, std::string_view cause) {
    if (cause.ends_with('.')) cause.remove_suffix(1);
    return "Drukarka nie potwierdzila zakonczenia paragonu " + std::string(receipt_number) + ": " + std::string(cause) +
           ". Paragon mogl sie wydrukowac: sprawdz go na drukarce, zanim zlecisz go ponownie.";
}

bool receipt_may_be_open() { return open_receipt_possible.load(); }

void note_receipt_may_be_open(bool open) { open_receipt_possible.store(open); }

}  // namespace orlenta
