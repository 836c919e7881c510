/*
 * Checks the THERMAL driver for Elzab printers, first its text helpers, then whole receipts played
 * against a simulated printer. The fixture joins one driver to one simulator through a link, and
 * its tests run once per transport. Payloads go in through print_receipt; the outcome is judged
 * from both ends, by the returned value or error and the driver's trace, and by what the simulator
 * printed, cancelled or still holds open. A fault has to be queued on the simulator before the
 * call it should hit.
 */
#include <gtest/gtest.h>

#include "fiscal/drivers/elzab_thermal.h"
#include "support/printers/thermal_sim.h"
#include "support/printers/receipts.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

using Names = std::vector<std::string>;

const std::string kAdvice =
    "Drukarka mowi innym protokolem. W drukarce wybierz: 2 USTAWIENIA > 1 PARAMETRY TRANSMISJI > 2 USTAWIENIA "
    "USLUG > PROTOKOL > THERMAL, potem sprobuj jeszcze raz.";

class Thermal : public ::testing::TestWithParam<SimTransport> {
protected:
    // The note lives outside the driver, so one left by an earlier test would make the first
    // receipt here send a cancel and upset the counts.
    void SetUp() override {
        // No receipt left open: a start, which does not know, is a case of its own.
        note_receipt_may_be_open(false);
        sim = std::make_unique<ThermalSim>(GetParam(), &clock);
        driver = std::make_unique<ElzabThermalDriver>(sim->open_link());
    }
    // A test whose own checks pass still fails here if the simulator noted a command out of order.
    // The driver goes first because its link comes from the simulator.
    void TearDown() override {
        EXPECT_TRUE(sim->errors().empty()) << ::testing::PrintToString(sim->errors());
        driver.reset();
        sim.reset();
    }

    // Declared before the simulator, which holds a pointer to it, so that it is destroyed after
    // it.
    FakeClock clock;
    std::unique_ptr<ThermalSim> sim;
    std::unique_ptr<ElzabThermalDriver> driver;
};

}  // namespace

TEST(ThermalCodec, FramesAndTraceText) {
    EXPECT_EQ(thermal_frame("1#e"), std::string("\x1B\x50\x31\x23\x65\x38\x38\x1B\x5C"));
    EXPECT_EQ(thermal_status_query(), std::string("\x1BP#n\x1B\\"));
    EXPECT_EQ(thermal_trace_text(thermal_frame("1#e")), "<ESC>P1#e88<ESC>\\");
    EXPECT_EQ(thermal_trace_text("a\rb\x06\xC5"), "a<CR>b[06][C5]");
}

TEST(ThermalCodec, LineFieldsAndCashierCode) {
    // A whole value keeps its point but no decimals, others get three. 1.0005 is not whole, so it
    // stays "1.000" and does not shrink to "1.". Text that is no finite number above zero counts
    // as one piece.
    const std::vector<std::pair<std::string, std::string>> quantities = {
        {"3", "3."},     {"0,25", "0.250"}, {" 1,5 ", "1.500"}, {"1e3", "1000."}, {"+2.0", "2."},
        {"abc", "1."},   {"inf", "1."},     {"nan", "1."},      {"0", "1."},      {"-1", "1."},
        {"1.0005", "1.000"}, {"", "1."},
    };
    for (const auto& [text, want] : quantities) EXPECT_EQ(thermal_quantity(text), want) << text;
    const std::vector<std::pair<std::string, std::string>> letters = {
        {"23", "A"}, {"8", "B"}, {"5", "C"}, {"0", "D"}, {"zw", "Z"}, {"np", "Z"}, {"7", ""}, {"ZW", ""}};
    for (const auto& [rate, want] : letters) EXPECT_EQ(thermal_vat_letter(rate), want) << rate;
    // "1" and then the first two letters or digits, with Polish letters made plain and other
    // characters skipped; where none are left, "01" fills in.
    EXPECT_EQ(thermal_cashier_code("Kasa"), "1Ka");
    EXPECT_EQ(thermal_cashier_code(""), "101");
    EXPECT_EQ(thermal_cashier_code(" - "), "101");
    EXPECT_EQ(thermal_cashier_code("Łucja"), "1Lu");
    EXPECT_EQ(thermal_cashier_code("-7 b"), "17b");
}

TEST(ThermalCodec, ErrorCodesAndReceiptNumbers) {
    EXPECT_EQ(thermal_error_text(0), "");
    EXPECT_EQ(thermal_error_text(18), "Niejednoznaczna stawka zwolniona w drukarce.");
    EXPECT_EQ(thermal_error_text(23), "Wartosc pozycji nie zgadza sie z cena i iloscia.");
    EXPECT_EQ(thermal_error_text(5), "Drukarka odmowila: kod 5.");
    // The number is the ninth field between slashes, trimmed, with or without the frame around the
    // reply. Too few fields, a blank ninth or no "#X" give nothing.
    EXPECT_EQ(thermal_receipt_number("\x1BP#X1/2/3/4/5/6/7/8/ 42 /10\x1B\\"), "42");
    EXPECT_EQ(thermal_receipt_number("#X1/2/3/4/5/6/7/8/42"), "42");
    EXPECT_EQ(thermal_receipt_number("#X1/2/3/4/5/6/7/8"), std::nullopt);
    EXPECT_EQ(thermal_receipt_number("#X1/2/3/4/5/6/7/8/ /9"), std::nullopt);
    EXPECT_EQ(thermal_receipt_number("1/2/3/4/5/6/7/8/9/10"), std::nullopt);
}

TEST_P(Thermal, PrintsCashAndCardReceipts) {
    auto cash = driver->print_receipt(receipt({line("Kot", "3", 100, 300, "8"), line("Żwirek", "0,25", 400, 100, "zw")}),
                                      "Kasa", true);
    ASSERT_TRUE(cash) << cash.error() << "\n" << driver->trace();
    EXPECT_EQ(cash->summary, "Elzab (THERMAL): 2 pozycji, 4.00");
    EXPECT_EQ(cash->number, "501");
    Payload card_payload = receipt({line("Wizyta", "1", 1230, 1230)});
    card_payload.paymentMethod = "card";
    auto card = driver->print_receipt(card_payload, "Kasa", false);
    ASSERT_TRUE(card) << card.error();
    EXPECT_EQ(card->number, "502");

    const auto printed = sim->printed();
    ASSERT_EQ(printed.size(), 2u);
    // Amounts go in as hundredths: 0.250 at 4.00 makes 1.00, and with the 3.00 above it the cash
    // end must total 4.00.
    EXPECT_EQ(printed[0].lines, (Names{"1$lKot\r3.\rB/1.00/3.00/", "2$lZwirek\r0.250\rZ/4.00/1.00/"}));
    EXPECT_EQ(printed[0].end, "1;0$e1Ka\r4.00/4.00/");
    EXPECT_EQ(printed[1].end, "0;0;0;0;0;1;0;0;0;0;0$x1Ka\r\r\r\r12.30/0/0/12.30/0/0/0/0/0/");
    // The counter, read twice before the receipt, opens its trace; the end is judged by it.
    const std::string reading = "> <ESC>P23#sAE<ESC>\\\n< <ESC>P#X1/2026-12-14/3/4/5/6/7/8/501/10<ESC>\\\n";
    // 501 is the number the cash receipt took, so this trace begins with the card receipt and
    // holds nothing of the one before.
    EXPECT_TRUE(driver->trace().starts_with(reading + reading + "> <ESC>P1#e88<ESC>\\\n> <ESC>P#n<ESC>\\\n"))
        << driver->trace();
    EXPECT_EQ(*driver->status(), "Drukarka odpowiada. Ostatni paragon: 502.");
}

TEST_P(Thermal, WhatItCannotPrintIsCancelledAfterTheLines) {
    // The expected text comes from split_payments itself, so the case only checks that the driver
    // passes its error on unchanged.
    const std::string split_error = split_payments(receipt({line("A", "1", 100, 100)}, {{"cash", 50}})).error();
    Payload nip = receipt({line("A", "1", 100, 100)});
    nip.buyerTaxIdRequired = true;
    Payload transfer = receipt({line("A", "1", 100, 100)});
    transfer.paymentMethod = "transfer";
    const std::vector<std::pair<Payload, std::string>> cases = {
        {nip, "Ta drukarka (protokol Thermal) nie drukuje NIP-u nabywcy. Wystaw fakture albo zwykly paragon."},
        {receipt({line("A", "1", 100, 100)}, {{"cash", 50}, {"card", 50}}),
         "Kilka form platnosci na jednym paragonie drukuje tylko Posnet."},
        {receipt({line("A", "1", 100, 100)}, {{"cash", 50}}), split_error},
        {transfer, "Ta drukarka (protokol THERMAL) drukuje tylko gotowke albo karte, a paragon ma forme transfer."},
    };
    // One simulator serves all the cases, so the count runs on and must grow by exactly one per
    // case.
    int cancels = 0;
    for (const auto& [payload, error] : cases) {
        auto r = driver->print_receipt(payload, "", false);
        ASSERT_FALSE(r) << error;
        EXPECT_EQ(r.error(), error);
        EXPECT_EQ(sim->cancels(), ++cancels) << error;
        EXPECT_TRUE(driver->trace().ends_with("> " + thermal_trace_text(thermal_frame("0$e")) +
                                              "\n> <ESC>P#n<ESC>\\\n< <ESC>P#E0<ESC>\\"))
            << driver->trace();
    }
    EXPECT_TRUE(sim->printed().empty());
    EXPECT_FALSE(sim->receipt_open());
}

TEST_P(Thermal, PrinterRefusalsAndBadRepliesGiveTheirTexts) {
    struct Case {
        SimFault fault;
        std::string error;
        // True where the refusal comes after the receipt has begun. A refused begin, or a bad
        // answer to the first status query, which goes out before the begin, leaves nothing to
        // cancel.
        bool cancelled;
    };
    const std::vector<Case> cases = {
        {SimFault::refuse("line", "18"), "Niejednoznaczna stawka zwolniona w drukarce.", true},
        {SimFault::refuse("cash", "5"), "Drukarka odmowila: kod 5.", true},
        {SimFault::refuse("0$h", "82"), "Minal czas pracy kasy, sprzedaz zablokowana.", false},
        {SimFault::raw_reply("#n", "\x15"), kAdvice, false},
        {SimFault::raw_reply("#n", "\x1BP#Exyz\x1B\\"), "Nieczytelny kod bledu: <ESC>P#Exyz<ESC>\\", false},
        {SimFault::raw_reply("#n", "\x1BP#E99999999999\x1B\\"), "Nieczytelny kod bledu: <ESC>P#E99999999999<ESC>\\", false},
        {SimFault::raw_reply("#n", "\x1BPok\x1B\\"), "Nieczytelna odpowiedz drukarki: <ESC>Pok<ESC>\\", false},
        {SimFault::make("#n", SimFault::Action::Silent), "Drukarka nie odpowiada.", false},
    };
    int cancels = 0;
    for (const auto& c : cases) {
        // The fault is spent on this row's receipt; the one sent after it needs working answers to
        // reach its cancel.
        sim->add_fault(c.fault);
        auto r = driver->print_receipt(receipt({line("A", "1", 100, 100)}), "", false);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        if (c.cancelled) ++cancels;
        EXPECT_EQ(sim->cancels(), cancels) << c.error;
        // The next receipt starts clean.
        if (!c.cancelled) driver->print_receipt(receipt({line("A", "1", 100, 100)}, {{"transfer", 100}}), "", false);
        // Transfer is a form this driver cannot print, so the extra receipt ends in one cancel and
        // no paper, and the count has to follow.
        if (!c.cancelled) ++cancels;
    }
    EXPECT_TRUE(sim->printed().empty());
}

// A cancel the printer refuses may leave the receipt open: the next receipt cancels it first and
// prints, where it failed on the open receipt's lines before.
TEST_P(Thermal, AReceiptLeftOpenByARefusedCancelIsCancelledBeforeTheNext) {
    note_receipt_may_be_open(false);
    sim->add_fault(SimFault::refuse("line", "18"));
    sim->add_fault(SimFault::refuse("0$e", "5"));
    ASSERT_FALSE(driver->print_receipt(receipt({line("A", "1", 100, 100)}), "", false));
    EXPECT_TRUE(sim->receipt_open());
    // No counter is read by the test in between, so the cancel must come from print_receipt
    // itself. TearDown also fails if this receipt began over the open one.
    auto next = driver->print_receipt(receipt({line("B", "1", 200, 200)}), "", false);
    ASSERT_TRUE(next) << next.error() << "\n" << driver->trace();
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_FALSE(sim->receipt_open());
}

TEST_P(Thermal, StatusWithoutAReceiptNumber) {
    sim->counts_from_before = false;
    EXPECT_EQ(*driver->status(), "Drukarka odpowiada.");
    // Status sends this command too, so a refusal of it comes back as the error text for its code.
    sim->add_fault(SimFault::refuse("1#e", "1"));
    EXPECT_EQ(driver->status().error(), "Nie zainicjalizowany zegar drukarki.");
}

INSTANTIATE_TEST_SUITE_P(Links, Thermal, ::testing::Values(SimTransport::Pty, SimTransport::Tcp),
                         [](const auto& info) { return std::string(transport_name(info.param)); });
