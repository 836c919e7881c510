#pragma once
// A receipt as the cloud service orders it, and the small rules every printer driver shares.
// Money is always whole grosze in a signed 64-bit integer; quantities stay texts, each driver
// reads them its own way.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/json_doc.h"
#include "util/result.h"

namespace orlenta {

struct Line {
    std::string name;
    std::string quantity;
    std::int64_t unitGross = 0;
    std::int64_t lineGross = 0;
    std::string vatRate;
};

struct PaymentPart {
    std::string method;
    std::int64_t amount = 0;
};

struct Payload {
    std::string receiptId;
    std::string receiptNumber;
    std::string issueDate;
    std::string currency;
    std::vector<Line> lines;
    std::int64_t totalGross = 0;
    std::optional<std::string> paymentMethod;
    std::vector<PaymentPart> payments;
    std::optional<std::string> cashier;
    std::optional<std::string> buyer;
    std::optional<std::string> buyerTaxId;
    bool buyerTaxIdRequired = false;
};

struct Job {
    std::string id;
    std::string status;
    std::int64_t attempts = 0;
    Payload payload;
};

// Readers of an already parsed job; a key given twice in one object keeps its last value,
// as it does in the parsed reply the job list comes from.
Result<Job> read_job(const JsonValue& v);
Result<Payload> read_payload(const JsonValue& v);
Result<Line> read_line(const JsonValue& v);
Result<PaymentPart> read_payment_part(const JsonValue& v);

// A JSON number written as an integer within the signed 64-bit range; 12.0 and 1e3 are refused.
Result<std::int64_t> read_json_integer(const JsonValue& v);

// The payment forms of a receipt, checked against its total when the service gave them.
Result<std::vector<std::pair<std::string, std::int64_t>>> split_payments(const Payload& p);

// Every line's VAT rate must be one the printers have a slot for; any other would silently
// print at the first slot's rate, so the receipt is refused before a byte is sent.
Status check_vat_rates(const Payload& p);

// 12345 -> "123.45", -250 -> "-2.50".
std::string format_grosze(std::int64_t amount);

// Sign, digits with an optional point, an optional exponent: words such as inf or nan, which
// from_chars would take, are no quantity.
bool plain_decimal(std::string_view s);

// Control characters dropped, white space trimmed, at most `max` characters; "Pozycja" when
// nothing is left.
std::string sanitize_item_name(std::string_view name, std::size_t max);

// Polish letters to plain ones, line breaks and slashes to spaces, everything else beyond ASCII
// to "?": one byte per character of the input.
std::string transliterate_for_printer(std::string_view text);

}  // namespace orlenta
