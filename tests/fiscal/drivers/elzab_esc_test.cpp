/*
 * Tests the ELZAB driver in two layers. The codec tests call the pure conversion functions for
 * quantities, VAT codes, item names and status bits. The fixture tests print whole receipts
 * through a simulated printer and check the error text, the commands the simulator received and
 * the traced bytes. A receipt asks for the status with T and U, reads the VAT table with D1, opens
 * with "!", sends its lines and total, and closes with "$". Several tests check at which of these
 * steps a failure stops it.
 */
#include <gtest/gtest.h>

#include <tuple>

#include "fiscal/drivers/elzab_esc.h"
#include "support/printers/elzab_sim.h"
#include "support/printers/receipts.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

using Names = std::vector<std::string>;
// Rates are in hundredths of a percent, so 2300 is 23%, and 0x4000 marks the exempt rate "zw". The
// order matters, because the position decides the code sent with a line.
const ElzabVatTable kRates{2300, 800, 500, 0x4000, 0, 0, 0};

// Gives each test its own simulator and a driver connected to it. The clock is declared first
// because the simulator keeps its address, and members are destroyed in reverse order.
class ElzabEsc : public ::testing::TestWithParam<SimTransport> {
protected:
    void SetUp() override {
        sim = std::make_unique<ElzabSim>(GetParam(), &clock);
        driver = std::make_unique<ElzabEscDriver>(sim->open_link());
    }
    void TearDown() override {
        // Checked after every fixture test, so a test that passes its own checks still fails if
        // the simulator recorded an error.
        EXPECT_TRUE(sim->errors().empty()) << ::testing::PrintToString(sim->errors());
        // The driver goes first, since its link was opened by the simulator.
        driver.reset();
        sim.reset();
    }

    FakeClock clock;
    std::unique_ptr<ElzabSim> sim;
    std::unique_ptr<ElzabEscDriver> driver;
};

}  // namespace

TEST(ElzabEscCodec, QuantitiesBecomeAnIntegerAndItsDecimals) {
    struct Case {
        std::string text;
        std::int64_t value;
        // The quantity is value / 10^decimals: "2,5" becomes 25 with 1 decimal.
        int decimals;
        std::string error;
    };
    // Comma and point are both accepted, and trailing zeros are dropped, so " 0.250 " is 25 with 2
    // decimals and "1.00" is 1 with none. The errors fall into three kinds: out of the printer's
    // range, not positive, and unreadable. A number of twenty digits counts as unreadable.
    const std::vector<Case> cases = {
        {"1", 1, 0, ""},
        {"2,5", 25, 1, ""},
        {" 0.250 ", 25, 2, ""},
        {"1.00", 1, 0, ""},
        {"0,125", 125, 3, ""},
        {"+3", 3, 0, ""},
        {"3.14159", 0, 0, "Ilosc 3.14159 poza zakresem drukarki."},
        {".", 0, 0, "Ilosc . poza zakresem drukarki."},
        {"0", 0, 0, "Ilosc 0 musi byc dodatnia."},
        {"-1", 0, 0, "Ilosc -1 musi byc dodatnia."},
        {"1.2.3", 0, 0, "Nieczytelna ilosc: 1.2.3"},
        {"1e3", 0, 0, "Nieczytelna ilosc: 1e3"},
        {"99999999999999999999", 0, 0, "Nieczytelna ilosc: 99999999999999999999"},
    };
    for (const auto& c : cases) {
        auto r = esc_parse_quantity(c.text);
        // An empty error marks a case that must parse.
        if (c.error.empty()) {
            ASSERT_TRUE(r) << c.text << ": " << r.error();
            EXPECT_EQ(*r, std::pair(c.value, c.decimals)) << c.text;
        } else {
            ASSERT_FALSE(r) << c.text;
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

TEST(ElzabEscCodec, VatRatesMapToThePrintersCodes) {
    // The first four positions have the codes 1 to 4. In this table "zw" stands fourth and gets 4.
    EXPECT_EQ(*esc_vat_code("23", kRates), 1);
    EXPECT_EQ(*esc_vat_code("+8", kRates), 2);
    EXPECT_EQ(*esc_vat_code("zw", kRates), 4);
    // The first matching position wins; the fifth position carries the code 6, the seventh 5.
    EXPECT_EQ(*esc_vat_code("0", kRates), 6);
    // With 0x4000 moved to the fifth position, the same "zw" gives 6.
    EXPECT_EQ(*esc_vat_code("zw", ElzabVatTable{2300, 800, 500, 0, 0x4000, 0, 0}), 6);
    EXPECT_EQ(*esc_vat_code("7", ElzabVatTable{2300, 800, 500, 0, 0x4000, 0, 700}), 5);
    // Two failures are kept apart: a rate the driver has no way to express, and an ordinary one
    // such as 7 that this table lacks.
    EXPECT_EQ(esc_vat_code("np", kRates).error(), "Stawka np nieobslugiwana przez drukarke.");
    EXPECT_EQ(esc_vat_code("-8", kRates).error(), "Stawka -8 nieobslugiwana przez drukarke.");
    EXPECT_EQ(esc_vat_code("70000", kRates).error(), "Stawka 70000 nieobslugiwana przez drukarke.");
    EXPECT_EQ(esc_vat_code("7", kRates).error(), "Drukarka nie ma zaprogramowanej stawki 7%.");

    // The length is given because the text contains zero bytes, at which a plain literal would
    // end. Each rate is two bytes, high byte first: 08 FC is 2300, 03 20 is 800 and 01 F4 is 500,
    // so seven rates take 14 bytes.
    auto table = esc_parse_vat_table(std::string("\x08\xFC\x03\x20\x01\xF4\x40\x00\x00\x00\x00\x00\x00\x00", 14));
    ASSERT_TRUE(table);
    EXPECT_EQ(*table, kRates);
    EXPECT_EQ(esc_parse_vat_table("\x08\xFC").error(), "Drukarka nie oddala stawek VAT.");
}

TEST(ElzabEscCodec, ItemNamesAreTwentyEightPrintableBytes) {
    // Polish letters lose their marks, control bytes and outer blanks are dropped, and an empty
    // name becomes "Pozycja". Names under five characters are filled with dots, so "Kot" becomes
    // "Kot..". The last literal is split because "\x01b" would be read as a single escape.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Kot", "Kot.."},
        {"", "Pozycja"},
        {"  Żółw \t", "Zolw."},
        {"Szczepienie przeciw wsciekliznie psa", "Szczepienie przeciw wsciekli"},
        {"a\x01" "b\x1B", "ab..."},
    };
    for (const auto& [name, want] : cases) {
        const std::string got = esc_item_name(name);
        // The expected names omit the spaces that fill the field up to 28 bytes; the long one is
        // already cut to exactly 28.
        EXPECT_EQ(got, want + std::string(28 - want.size(), ' ')) << name;
    }
}

TEST(ElzabEscCodec, StatusBitsGiveTheFirstConditionInOrder) {
    EXPECT_EQ(hex_text(std::string("\x1B\x54\x00\xD1", 4)), "1B 54 00 D1");
    EXPECT_EQ(esc_status_text(0, 0), "");
    // The second byte is judged before the first: 0x44 reports the mechanism even though 0x0A also
    // has bits set. Within the first byte 0x08 comes before 0x02, so 0x0A gives the missing daily
    // report and 0x02 alone the unfinished document.
    EXPECT_EQ(esc_status_text(0, 0x42), "Brak papieru albo podniesiona glowica.");
    EXPECT_EQ(esc_status_text(0x0A, 0x44), "Awaria mechanizmu drukujacego.");
    EXPECT_EQ(esc_status_text(0x0A, 0x40), "Brak raportu dobowego za poprzedni dzien: drukarka nie wystawi paragonu.");
    EXPECT_EQ(esc_status_text(0x02, 0x40), "Drukarka ma w pamieci niedokonczony dokument.");
    EXPECT_EQ(esc_status_text(0x01, 0x40), "Wydruk zatrzymany z braku papieru.");
}

TEST_P(ElzabEsc, PrintsACashReceipt) {
    // The amounts must add up or the driver refuses the receipt: 0.125 * 4000 = 500 and 2 * 1250 =
    // 2500, together 3000.
    Payload p = receipt({line("Kot", "0,125", 4000, 500, "23"), line("Karma", "2", 1250, 2500, "zw")});
    auto r = driver->print_receipt(p, "Anna", true);
    ASSERT_TRUE(r) << r.error() << "\n" << driver->trace();
    EXPECT_EQ(r->summary, "Elzab (ELZAB): 2 pozycji, 30.00");
    EXPECT_EQ(r->number, std::nullopt);
    EXPECT_EQ(sim->commands(), (Names{"T", "U", "D1", "!", "line", "line", "total", "$"}));
    ASSERT_EQ(sim->printed().size(), 1u);
    const ElzabPrinted printed = sim->printed()[0];
    EXPECT_EQ(printed.total, 3000u);
    ASSERT_EQ(printed.lines.size(), 2u);
    EXPECT_EQ(printed.lines[0].name, "Kot.." + std::string(23, ' '));
    EXPECT_EQ(printed.lines[0].quantity, 125u);
    EXPECT_EQ(printed.lines[0].decimals, 3);
    EXPECT_EQ(printed.lines[0].unit, 4000u);
    EXPECT_EQ(printed.lines[0].value, 500u);
    EXPECT_EQ(printed.lines[0].vat_code, 1);
    EXPECT_EQ(printed.lines[1].vat_code, 4);
    EXPECT_EQ(printed.lines[1].quantity, 2u);

    const auto trace = trace_lines(*driver);
    // Guards the range of nine lines taken below.
    ASSERT_GE(trace.size(), 9u);
    // Sent bytes are marked ">" and received ones "<". T and U each bring an acknowledgement, 06,
    // and one status byte; D1 brings 06 and the 14 bytes of the VAT table.
    EXPECT_EQ(std::vector(trace.begin(), trace.begin() + 9),
              (Names{"> 1B 54", "< 06", "< 00", "> 1B 55", "< 06", "< 00", "> 1B D1", "< 06",
                     "< 08 FC 03 20 01 F4 40 00 00 00 00 00 00 00"}));
    EXPECT_EQ(trace.back(), "< 06");
    EXPECT_EQ(trace[trace.size() - 2], "> 1B 24");
    // The total 3000 is 0x0BB8, sent as four bytes with the low one first, unlike the rates. The
    // closing command follows it directly, with no acknowledgement in between.
    EXPECT_EQ(trace[trace.size() - 3], "> 1B 07 B8 0B 00 00");
}

TEST_P(ElzabEsc, RefusesWhatThePayloadCannotPrintBeforeAnyByte) {
    // A printer that answers nothing: the reason lies in the payload, and that reason is given.
    SimFault silent = SimFault::make("", SimFault::Action::Silent);
    // The silence has to last through all the cases, as they share one simulator.
    silent.times = -1;
    sim->add_fault(silent);
    Payload card = receipt({line("A", "1", 100, 100)});
    card.paymentMethod = "card";
    Payload split = receipt({line("A", "1", 100, 100)});
    // Both parts are cash and add up to 100, so it is the split itself that is refused.
    split.payments = {{"cash", 50}, {"cash", 50}};
    Payload nip = receipt({line("A", "1", 100, 100)});
    nip.buyerTaxIdRequired = true;
    nip.buyerTaxId = "5260250274";
    Payload short_sum = receipt({line("A", "1", 100, 100), line("B", "1", 200, 200)});
    // One more than the 300 of the two lines.
    short_sum.totalGross += 1;
    const std::string cash_only =
        "W trybie ELZAB drukujemy tylko paragon gotowkowy. Karte i kilka form drukuje tryb THERMAL drukarki.";
    // The width cases sit right at 2^32 = 4294967296, the first value that 32 bits cannot hold. In
    // "line width" the quantity 2 and the unit 2147483648 both fit and only their product does
    // not. In "total width" each line fits, but 4294967295 + 1 does not.
    const std::vector<std::tuple<std::string, Payload, std::string>> cases = {
        {"card", card, cash_only},
        {"two parts", split, cash_only},
        {"buyer NIP", nip, "W trybie ELZAB nie drukujemy NIP-u nabywcy. Wystaw fakture."},
        {"unknown rate", receipt({line("A", "1", 100, 100, "16407")}),
         "Nieznana stawka VAT \"16407\" w pozycji 1. Dozwolone stawki: 23, 8, 5, 0, zw, np."},
        {"sum", short_sum, "Suma pozycji nie zgadza sie z kwota paragonu."},
        {"zero", receipt({line("A", "1", 0, 100)}), "Pozycja z kwota zero albo ujemna."},
        {"negative", receipt({line("A", "1", 100, -100)}), "Pozycja z kwota zero albo ujemna."},
        {"quantity", receipt({line("A", "abc", 100, 100)}), "Nieczytelna ilosc: abc"},
        {"decimals", receipt({line("A", "1,00001", 100, 100)}), "Ilosc 1,00001 poza zakresem drukarki."},
        {"quantity sign", receipt({line("A", "-2", 100, 100)}), "Ilosc -2 musi byc dodatnia."},
        // Values beyond the record's 32-bit fields would print as their low bits.
        {"quantity width", receipt({line("A", "4294967296", 100, 100)}), "Ilosc 4294967296 poza zakresem drukarki."},
        {"unit width", receipt({line("A", "1", 4294967296, 100)}), "Kwota 42949672.96 poza zakresem drukarki."},
        {"line width", receipt({line("A", "2", 2147483648, 4294967296)}), "Kwota 42949672.96 poza zakresem drukarki."},
        {"total width", receipt({line("A", "1", 4294967295, 4294967295), line("B", "1", 1, 1)}),
         "Kwota 42949672.96 poza zakresem drukarki."},
    };
    for (const auto& [what, payload, error] : cases) {
        auto r = driver->print_receipt(payload, "", false);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error(), error) << what;
        // An empty trace proves that the refusal came before the status query, the first thing a
        // receipt sends.
        EXPECT_EQ(driver->trace(), "") << what;
    }
    EXPECT_TRUE(sim->commands().empty()) << ::testing::PrintToString(sim->commands());
}

TEST_P(ElzabEsc, ARateWithoutAPositionInThePrinterIsRefusedBeforeTheReceiptBegins) {
    // Whether the printer has a position for a rate only its VAT table tells.
    auto r = driver->print_receipt(receipt({line("A", "1", 100, 100), line("B", "1", 100, 100, "np")}), "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Stawka np nieobslugiwana przez drukarke.");
    // The second position now holds 7%, so 8% is a rate the driver knows but this printer lacks.
    sim->vat_rates[1] = 700;
    r = driver->print_receipt(receipt({line("A", "1", 100, 100, "8")}), "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Drukarka nie ma zaprogramowanej stawki 8%.");
    // The table is read again for the second receipt, which is how the changed rate is noticed.
    // Neither attempt reaches "!", so no open receipt is left behind.
    EXPECT_EQ(sim->commands(), (Names{"T", "U", "D1", "T", "U", "D1"}));
    EXPECT_TRUE(sim->printed().empty());
    EXPECT_FALSE(sim->receipt_open());
}

TEST_P(ElzabEsc, AStatusConditionStopsTheReceiptAndShowsInStatus) {
    sim->status2 = 0x42;
    auto r = driver->print_receipt(receipt({line("A", "1", 100, 100)}), "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Brak papieru albo podniesiona glowica.");
    // The receipt ends after the two status queries, before the VAT table is read.
    EXPECT_EQ(sim->commands(), (Names{"T", "U"}));
    EXPECT_EQ(*driver->status(), "Drukarka odpowiada (protokol ELZAB), ale: Brak papieru albo podniesiona glowica.");
    // Two queries of three lines each: the trace holds only the latest operation, not the failed
    // receipt before it.
    EXPECT_EQ(trace_lines(*driver).size(), 6u);
    sim->status2 = 0;
    EXPECT_EQ(*driver->status(), "Drukarka odpowiada (protokol ELZAB) i jest gotowa.");
}

TEST_P(ElzabEsc, ANakAtTheEndLeavesTheLinesSent) {
    sim->add_fault(SimFault::refuse("$", ""));
    auto r = driver->print_receipt(receipt({line("A", "1", 100, 100)}), "", false);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "Drukarka odrzucila rozkaz (NAK).");
    // The refusal comes after the lines and the total have gone out, and the driver sends nothing
    // more.
    EXPECT_EQ(sim->commands(), (Names{"T", "U", "D1", "!", "line", "total", "$"}));
    EXPECT_TRUE(driver->trace().ends_with("> 1B 24\n< 15"));
    EXPECT_TRUE(sim->printed().empty());
}

TEST_P(ElzabEsc, BadAnswersGiveTheirTexts) {
    struct Case {
        SimFault fault;
        std::string error;
        Names sent;
    };
    SimFault silent = SimFault::make("T", SimFault::Action::Silent);
    // Each fault hits one step, and the next case starts again from T. An answer of "A" is neither
    // 06 nor 15 and is shown in hex as 41. For U, 06 without the status byte after it counts as no
    // answer. For D1, three bytes after 06 are fewer than the 14 needed, and the text lists them.
    const std::vector<Case> cases = {
        {silent, "Drukarka nie odpowiada.", {"T"}},
        {SimFault::raw_reply("U", "A"), "Nieczytelna odpowiedz drukarki: 41", {"T", "U"}},
        {SimFault::raw_reply("U", "\x06"), "Drukarka nie odpowiada.", {"T", "U"}},
        {SimFault::raw_reply("D1", std::string("\x06\x08\xFC\x03", 4)), "Za krotka odpowiedz drukarki: 08 FC 03",
         {"T", "U", "D1"}},
        {SimFault::refuse("!", ""), "Drukarka odrzucila rozkaz (NAK).", {"T", "U", "D1", "!"}},
        {SimFault::make("!", SimFault::Action::Silent), "Drukarka nie odpowiada.", {"T", "U", "D1", "!"}},
    };
    for (const auto& c : cases) {
        // The simulator's command list grows over the cases, so only the part added by this one is
        // compared.
        const auto before = sim->commands().size();
        sim->add_fault(c.fault);
        auto r = driver->print_receipt(receipt({line("A", "1", 100, 100)}), "", false);
        ASSERT_FALSE(r) << c.error;
        EXPECT_EQ(r.error(), c.error);
        const auto commands = sim->commands();
        EXPECT_EQ(Names(commands.begin() + static_cast<std::ptrdiff_t>(before), commands.end()), c.sent) << c.error;
    }
    EXPECT_TRUE(sim->printed().empty());
}

TEST_P(ElzabEsc, ALateAcknowledgementWithinTenSecondsIsAccepted) {
    // Nine seconds is inside the limit, so the receipt must count as printed and not as uncertain.
    sim->add_fault(SimFault::late("$", 9s));
    auto r = driver->print_receipt(receipt({line("A", "1", 100, 100)}), "", false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(sim->printed().size(), 1u);
}

TEST_P(ElzabEsc, APrinterThatHangsUpFailsTheReceipt) {
    sim->add_fault(SimFault::make("D1", SimFault::Action::Close));
    auto r = driver->print_receipt(receipt({line("A", "1", 100, 100)}), "", false);
    ASSERT_FALSE(r);
    // How a hang-up surfaces can differ with the link and the moment, as a failed read, a failed
    // write or silence, so all three texts are accepted.
    EXPECT_TRUE(r.error().starts_with("Blad odczytu z drukarki: ") || r.error().starts_with("Blad zapisu do drukarki: ") ||
                r.error() == "Drukarka nie odpowiada.")
        << r.error();
    // The driver does not start over after losing the printer: D1 stays the last command.
    EXPECT_EQ(sim->commands(), (Names{"T", "U", "D1"}));
}

// Runs every fixture test once over a pseudo-terminal and once over TCP, so each expectation above
// must hold on both.
INSTANTIATE_TEST_SUITE_P(Links, ElzabEsc, ::testing::Values(SimTransport::Pty, SimTransport::Tcp),
                         [](const auto& info) { return std::string(transport_name(info.param)); });
