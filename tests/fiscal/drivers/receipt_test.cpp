/*
 * Checks how a receipt job is read from JSON and what is worked out from it before printing: the
 * split into payments, amounts as text, item names and VAT rates. The reading tests wrap one good
 * line in a JSON text, parse it and compare either the fields or the exact error text. The other
 * tests call one function each on values made in place, without JSON. They share nothing but
 * constant text and small builders, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "fiscal/drivers/receipt.h"

using namespace orlenta;

namespace {

// The line is complete and its amount equals the payload's total, so a refusal in a case comes
// from what the case appends.
const char* kLine = R"({"name":"Szczepienie","quantity":"1","unitGross":1230,"lineGross":1230,"vatRate":"8"})";

// `extra` lands just before the closing brace, so it must be empty or begin with a comma. A key
// repeated there comes after the good one and replaces it, which is how the cases swap in a bad
// `totalGross` or `lines`.
std::string payload_with(const std::string& extra) {
    return std::string(R"({"receiptId":"r-1","receiptNumber":"P/1","issueDate":"2026-12-14","lines":[)") + kLine +
           R"(],"totalGross":1230)" + extra + "}";
}

// A parse failure is passed on as the error, so a typo in a case's JSON shows up as the wrong
// text.
Result<Payload> payload(const std::string& text) {
    auto doc = parse_json(text);
    if (!doc) return fail(doc.error());
    return read_payload(*doc);
}

Payload with_payments(std::int64_t total, std::vector<PaymentPart> parts, std::optional<std::string> method = {}) {
    Payload p;
    p.totalGross = total;
    p.payments = std::move(parts);
    p.paymentMethod = std::move(method);
    return p;
}

}  // namespace

TEST(ReceiptReading, ReadsAWholeJobWithDefaultsForWhatIsLeftOut) {
    auto doc = parse_json(R"({"id":"j-7","status":"pending","attempts":2,"extra":[1,{"x":null}],"payload":)" +
                          payload_with(R"(,"paymentMethod":null,"buyerTaxId":"PL 123-456-78-90","buyerTaxIdRequired":true)") +
                          "}");
    ASSERT_TRUE(doc);
    auto job = read_job(*doc);
    ASSERT_TRUE(job) << job.error();
    EXPECT_EQ(job->id, "j-7");
    EXPECT_EQ(job->attempts, 2);
    const Payload& p = job->payload;
    EXPECT_EQ(p.receiptNumber, "P/1");
    // A `currency` left out reads as an empty string, while an explicit null is refused in the
    // next test.
    EXPECT_EQ(p.currency, "");
    ASSERT_EQ(p.lines.size(), 1u);
    EXPECT_EQ(p.lines[0].name, "Szczepienie");
    EXPECT_EQ(p.lines[0].vatRate, "8");
    EXPECT_EQ(p.totalGross, 1230);
    // Here null counts the same as a key left out, since the field is optional.
    EXPECT_FALSE(p.paymentMethod);
    EXPECT_TRUE(p.payments.empty());
    EXPECT_FALSE(p.cashier);
    EXPECT_EQ(p.buyerTaxId, "PL 123-456-78-90");
    EXPECT_TRUE(p.buyerTaxIdRequired);
}

TEST(ReceiptReading, RefusesMalformedFieldsWithTheReadersText) {
    struct Case {
        std::string extra;  // appended to an otherwise good payload
        std::string error;
    };
    // The number must be written as an integer: 1230.0 and 1e3 have whole values but are still
    // refused. 9223372036854775808 is 2^63, one more than a signed 64-bit integer can hold.
    const std::vector<Case> cases = {
        {R"(,"totalGross":1230.0)", "invalid type: floating point `1230.0`, expected i64"},
        {R"(,"totalGross":"1230")", R"(invalid type: string "1230", expected i64)"},
        {R"(,"totalGross":1e3)", "invalid type: floating point `1000.0`, expected i64"},
        {R"(,"totalGross":9223372036854775808)", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"(,"payments":[{"method":"card"}])", "missing field `amount`"},
        {R"(,"payments":{"method":"card","amount":5})", "invalid type: map, expected a sequence"},
        {R"(,"payments":[5])", "invalid type: integer `5`, expected struct PaymentPart"},
        {R"(,"lines":[{"name":"a","quantity":"1","unitGross":1,"lineGross":1}])", "missing field `vatRate`"},
        {R"(,"lines":[{"name":"a","quantity":1,"unitGross":1,"lineGross":1,"vatRate":"23"}])",
         "invalid type: integer `1`, expected a string"},
        {R"(,"lines":["x"])", R"(invalid type: string "x", expected struct Line)"},
        {R"(,"buyerTaxIdRequired":"yes")", R"(invalid type: string "yes", expected a boolean)"},
        {R"(,"currency":null)", "invalid type: null, expected a string"},
    };
    for (const auto& c : cases) {
        auto p = payload(payload_with(c.extra));
        ASSERT_FALSE(p) << c.extra;
        EXPECT_EQ(p.error(), c.error) << c.extra;
    }
    // This case needs its own text because `payload_with` always supplies `lines`.
    EXPECT_EQ(payload(R"({"receiptId":"r","receiptNumber":"n","issueDate":"d","totalGross":1})").error(),
              "missing field `lines`");
    auto not_an_object = parse_json("[true]");
    EXPECT_EQ(read_job(*parse_json("\"job\"")).error(), R"(invalid type: string "job", expected struct Job)");
    EXPECT_FALSE(read_job(*not_an_object));
}

TEST(ReceiptReading, KeepsTheLastOfADuplicatedKeyAndSkipsUnknownOnes) {
    // The earlier, wrongly typed value is overridden, as in the parsed reply it comes from.
    auto p = payload(payload_with(R"(,"totalGross":"x","totalGross":1230,"lines":[{"name":"a","name":"b","quantity":"2",)"
                                  R"("unitGross":5,"lineGross":10,"vatRate":"zw","discount":{"deep":[1]}}])"));
    ASSERT_TRUE(p) << p.error();
    EXPECT_EQ(p->totalGross, 1230);
    // The last key wins inside a line too, so "b" replaces "a".
    EXPECT_EQ(p->lines.at(0).name, "b");
}

TEST(SplitPayments, UsesThePartsWhenGivenAndTheMethodOrCashOtherwise) {
    using Parts = std::vector<std::pair<std::string, std::int64_t>>;
    EXPECT_EQ(*split_payments(with_payments(1230, {})), (Parts{{"cash", 1230}}));
    EXPECT_EQ(*split_payments(with_payments(1230, {}, "card")), (Parts{{"card", 1230}}));
    // An empty method is still a given one and does not turn into cash. A negative total passes
    // through when there are no parts.
    EXPECT_EQ(*split_payments(with_payments(-5, {}, "")), (Parts{{"", -5}}));
    // With parts present the method "transfer" is ignored; 1000 + 230 makes the total of 1230.
    EXPECT_EQ(*split_payments(with_payments(1230, {{"card", 1000}, {"cash", 230}}, "transfer")),
              (Parts{{"card", 1000}, {"cash", 230}}));

    EXPECT_EQ(split_payments(with_payments(1230, {{"card", 1000}, {"cash", 200}})).error(),
              "Formy platnosci (12.00) nie zgadzaja sie z kwota paragonu (12.30)");
    // The sum is right here and in the next case, so the refusal comes from the part that is zero
    // or negative. It uses the same text, which then shows two equal amounts.
    EXPECT_EQ(split_payments(with_payments(1230, {{"card", 1230}, {"cash", 0}})).error(),
              "Formy platnosci (12.30) nie zgadzaja sie z kwota paragonu (12.30)");
    EXPECT_EQ(split_payments(with_payments(1230, {{"card", 1240}, {"cash", -10}})).error(),
              "Formy platnosci (12.30) nie zgadzaja sie z kwota paragonu (12.30)");
    // Parts that only match the total after wrapping around 64 bits are refused.
    const std::int64_t big = std::numeric_limits<std::int64_t>::max();
    EXPECT_FALSE(split_payments(with_payments(big, {{"card", big}, {"cash", big}, {"cash", 2}})));
}

TEST(FormatGrosze, WritesZlotyAndTwoDigitsOfGrosze) {
    // The sign is written apart from the number: for -5 the whole part is 0 and could not carry
    // it. The smallest 64-bit value has no positive counterpart, so simply negating it would
    // overflow.
    const std::vector<std::pair<std::int64_t, std::string>> cases = {
        {12345, "123.45"}, {5, "0.05"}, {0, "0.00"}, {-250, "-2.50"}, {-5, "-0.05"},
        {std::numeric_limits<std::int64_t>::min(), "-92233720368547758.08"}};
    for (const auto& [amount, text] : cases) EXPECT_EQ(format_grosze(amount), text) << amount;
}

TEST(ItemNames, AreCleanedTrimmedAndCutByCharacters) {
    EXPECT_EQ(sanitize_item_name(" \t  \t", 40), "Pozycja");
    EXPECT_EQ(sanitize_item_name("", 40), "Pozycja");
    // Control characters vanish without leaving a space, so "Kar\tma" becomes "Karma". The bytes
    // C2 85 are one such character, U+0085.
    EXPECT_EQ(sanitize_item_name("Kar\tma\r\n\x7F\xC2\x85 psa", 40), "Karma psa");
    // The no-break space U+00A0 and the em space U+2003 are trimmed like plain spaces.
    EXPECT_EQ(sanitize_item_name("\xC2\xA0 Żółć \xE2\x80\x83", 40), "Żółć");
    EXPECT_EQ(sanitize_item_name(std::string(50, 'x'), 40), std::string(40, 'x'));
    // Characters, not bytes: forty Polish letters are eighty bytes.
    std::string polish;
    for (int i = 0; i < 60; ++i) polish += "ą";
    EXPECT_EQ(sanitize_item_name(polish, 40).size(), 80u);
    // The cat counts as one character although it takes four bytes, so it is the fifth and last to
    // fit.
    EXPECT_EQ(sanitize_item_name("Kot 🐈 duży", 5), "Kot 🐈");
    // Broken UTF-8 never comes back broken.
    EXPECT_EQ(sanitize_item_name("ab\xFF\xC4", 40), "ab\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(ItemNames, TransliterateToOneByteEach) {
    EXPECT_EQ(transliterate_for_printer("Żółć 1/2"), "Zolc 1 2");
    EXPECT_EQ(transliterate_for_printer("ąćęłńóśźż ĄĆĘŁŃÓŚŹŻ"), "acelnoszz ACELNOSZZ");
    EXPECT_EQ(transliterate_for_printer("a\\b\nc\rd\te"), "a b c d\te");
    // A character without a replacement gives one question mark however many bytes it had: three
    // for the euro sign, two for the u with dots.
    EXPECT_EQ(transliterate_for_printer("5€ 🐈 ü"), "5? ? ?");
}

TEST(VatRates, OnlyTheKnownRatesPass) {
    Payload p;
    for (const char* rate : {"23", "8", "5", "0", "zw", "np"}) p.lines.push_back(Line{"a", "1", 1, 1, rate});
    EXPECT_TRUE(check_vat_rates(p));
    // Six good lines come before this one, so the error names position 7, counted from one.
    p.lines.push_back(Line{"b", "1", 1, 1, "7"});
    EXPECT_EQ(check_vat_rates(p).error(), "Nieznana stawka VAT \"7\" w pozycji 7. Dozwolone stawki: 23, 8, 5, 0, zw, np.");
    // Each text replaces the rate of the last line, so it is the only bad one among seven. Case,
    // spaces and a percent sign all count.
    for (const char* rate : {"", "ZW", " 23", "23%", "8.0"}) {
        p.lines.back().vatRate = rate;
        EXPECT_FALSE(check_vat_rates(p)) << rate;
    }
}
