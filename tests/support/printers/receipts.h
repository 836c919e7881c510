#pragma once
// What the driver tests print and read back: receipts built from a few lines, and a driver's
// trace as its lines.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "fiscal/drivers/fiscal_printer.h"
#include "fiscal/drivers/receipt.h"

namespace orlenta::test {

inline Line line(std::string name, std::string quantity, std::int64_t unit, std::int64_t value,
                 std::string rate = "23") {
    return Line{std::move(name), std::move(quantity), unit, value, std::move(rate)};
}

// A receipt of `lines` whose total is their sum.
inline Payload receipt(std::vector<Line> lines, std::vector<PaymentPart> payments = {}) {
    Payload p;
    p.receiptId = "r-1";
    p.lines = std::move(lines);
    for (const auto& l : p.lines) p.totalGross += l.lineGross;
    p.payments = std::move(payments);
    return p;
}

inline std::vector<std::string> trace_lines(const FiscalPrinter& driver) {
    std::vector<std::string> out;
    const std::string t = driver.trace();
    for (std::size_t pos = 0; !t.empty() && pos <= t.size();) {
        const std::size_t end = t.find('\n', pos);
        out.push_back(t.substr(pos, end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

}  // namespace orlenta::test
