#include <gtest/gtest.h>

#include <algorithm>

#include "fiscal/drivers/posnet.h"
#include "util/text.h"
#include "support/printers/posnet_sim.h"
#include "support/printers/receipts.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

// A receipt with the number and date a Posnet receipt carries.
Payload posnet_receipt(std::vector<Line> lines, std::vector<PaymentPart> payments = {}) {
    Payload p = receipt(std::move(lines), std::move(payments));
    p.receiptNumber = "P/1";
    p.issueDate = "2026-12-14";
    return p;
}

using Names = std::vector<std::string>;

class Posnet : public ::testing::TestWithParam<SimTransport> {
protected:
    void SetUp() override {
        // Every case runs with a printer whose footer holds no NIP and that has no receipt open;
        // a start, which knows neither, is a case of its own.
        reset_posnet_footer_state();
        note_receipt_may_be_open(false);
        sim = std::make_unique<PosnetSim>(GetParam(), &clock);
        driver = std::make_unique<PosnetDriver>(sim->open_link());
    }
    void TearDown() override {
        EXPECT_TRUE(sim->errors().empty()) << ::testing::PrintToString(sim->errors());
        driver.reset();
        sim.reset();
    }
    void refuse(std::string command, std::string code) { sim->add_fault(SimFault::refuse(std::move(command), std::move(code))); }

    FakeClock clock;
    std::unique_ptr<PosnetSim> sim;
    std::unique_ptr<PosnetDriver> driver;
};

}  // namespace

TEST(PosnetCodec, FramesCarryTheXmodemCrcOfTheirBody) {
    EXPECT_EQ(posnet_crc16("123456789"), 0x31C3);
    EXPECT_EQ(posnet_crc16(""), 0x0000);
    EXPECT_EQ(posnet_frame("sdev", {}), std::string("\x02sdev\t#233A\x03"));
    EXPECT_EQ(posnet_frame("trinit", {{"bm", "0"}}), std::string("\x02trinit\tbm0\t#4825\x03"));
    EXPECT_EQ(posnet_trace_text(posnet_frame("trinit", {{"bm", "0"}})), "[STX]trinit[TAB]bm0[TAB]#4825[ETX]");
    EXPECT_EQ(posnet_trace_text("a\x1B\x7F\xC5\x82~ "), "a[1B][7F][C5][82]~ ");
}

TEST(PosnetCodec, RepliesAreCheckedAndSplitIntoFields) {
    // Lower-case checksum digits are accepted; bytes around the frame are not looked at.
    auto ok = posnet_parse_reply(std::string("junk\x02sdev\tnmPOSNET HD\tx\t\tabc\t#f67c\x03\x02more"));
    ASSERT_TRUE(ok) << ok.error();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].name, "nm");
    EXPECT_EQ((*ok)[0].value, "POSNET HD");
    EXPECT_EQ((*ok)[1].name, "ab");
    EXPECT_EQ((*ok)[1].value, "c");

    struct Case {
        std::string bytes;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"sdev\t#233A\x03", "Brak poczatku ramki"},
        {"\x02sdev\t#233A", "Brak konca ramki"},
        {"\x02sdev\t\x03", "Ramka bez sumy kontrolnej"},
        {"\x02sdev\t#233B\x03", "Zla suma kontrolna odpowiedzi (233B zamiast 233A)"},
        {"\x02sdev\t#E5A\x03", "Zla suma kontrolna odpowiedzi (E5A zamiast 233A)"},
        {"\x02sdev\t#\xFF\xFF\xFF\xFF\x03", "Zla suma kontrolna odpowiedzi ( zamiast 233A)"},
        // A printer that streams a long checksum is quoted no further than any other outside text.
        {"\x02sdev\t#" + std::string(5000, '7') + "\x03",
         "Zla suma kontrolna odpowiedzi (" + std::string(1000, '7') + "\xE2\x80\xA6 zamiast 233A)"},
        {posnet_reply("ERR", {{"ec", "2031"}}), "Bledny NIP nabywcy: wymagane dokladnie 10 cyfr."},
        {posnet_reply("ERR", {{"xx", "1"}, {"ec", "9999"}, {"ec", "40"}}), "Drukarka odmowila: kod 9999."},
        {posnet_reply("ERR", {}), "Drukarka odmowila: kod ?."},
    };
    for (const auto& c : cases) {
        auto r = posnet_parse_reply(c.bytes);
        ASSERT_FALSE(r) << posnet_trace_text(c.bytes);
        EXPECT_EQ(r.error(), c.error) << posnet_trace_text(c.bytes);
    }
    // A letter split by the two-byte field name, and bytes that are no UTF-8, come out as valid text.
    auto odd = posnet_parse_reply(posnet_reply("sdev", {{"\xC5\x82", "x"}, {"n", "\xE2\x82\xAC"}, {"nm", "\xFF"}}));
    ASSERT_TRUE(odd);
    for (const auto& f : *odd) {
        EXPECT_EQ(utf8_lossy(f.name), f.name);
        EXPECT_EQ(utf8_lossy(f.value), f.value);
    }
}

TEST(PosnetCodec, RefusalCodesMapToTheirTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"41", "Drukarka zajeta przez inny program albo interfejs."},
        {"56", "Blad wewnetrzny drukarki. Wylacz ja i wlacz ponownie."},
        {"2098", "Pamiec fiskalna pelna: sprzedaz zablokowana."},
        {"488", "Sprzedaz zablokowana (minal czas pracy kasy albo subskrypcja)."},
        {"1992", "Paragon bez pozycji."},
        {"2808", "Formy platnosci nie zgadzaja sie z kwota do zaplaty."},
        {"2703", "Stawka VAT pozycji nie jest zaprogramowana w drukarce."},
        {"2001", "Drukarka nie przyjmuje ilosci ulamkowej dla tej pozycji."},
        {"2002", "Drukarka nie ma zaprogramowanego naglowka."},
        {"2060", "Zly stan transakcji w drukarce; anulowano."},
        {"2007", "Cena albo ilosc pozycji rowna zero."},
        {"2805", "Wartosc pozycji albo suma paragonu nie zgadza sie z cena i iloscia."},
        {"2096", "Bledny NIP nabywcy: wymagane dokladnie 10 cyfr."},
        {"2034", "Drukarka nie jest w trybie fiskalnym."},
        {"2036", "Drukarka w trybie tylko do odczytu."},
        {"2052", "Brak pamieci w buforze transakcji: za dlugi paragon."},
        {"2063", "Bledny parametr rozkazu. Sprawdz sterownik."},
        {"2706", "Slaby akumulator albo brak zasilacza drukarki."},
        {"2705", "Drukarka nie zna tej formy platnosci."},
        {"0040", "Drukarka odmowila: kod 0040."},
        {"", "Drukarka odmowila: kod ."},
    };
    for (const auto& [code, text] : cases) EXPECT_EQ(posnet_error_text(code), text) << code;
}

TEST(PosnetCodec, QuantitiesAndRatesAsThePrinterTakesThem) {
    const std::vector<std::pair<std::string, std::string>> quantities = {
        {"1,5", "1.500"}, {"2", "2.000"}, {" 0.5 ", "0.500"}, {"2.250", "2.250"}, {"+3", "3.000"}, {".5", "0.500"},
        {"5.", "5.000"},  {"1e1", "10.000"}, {"0,0005", "0.001"}, {"abc", "1.000"}, {"0", "1.000"}, {"-2", "1.000"},
        {"", "1.000"},    {"1,5,0", "1.000"}, {"inf", "1.000"}, {"nan", "1.000"}, {"1e999", "1.000"}, {"0x10", "1.000"},
        {"1 000", "1.000"}, {"٣", "1.000"}};
    for (const auto& [q, il] : quantities) EXPECT_EQ(posnet_quantity(q), il) << q;
    EXPECT_EQ(posnet_quantity("1e300").substr(0, 4), "1000");

    const std::vector<std::pair<std::string, std::string>> rates = {
        {"23", "0"}, {"8", "1"}, {"5", "2"}, {"0", "3"}, {"zw", "4"}, {"np", "5"}, {"7", "0"}};
    for (const auto& [rate, slot] : rates) EXPECT_EQ(posnet_vat_slot(rate), slot) << rate;

    EXPECT_EQ(posnet_receipt_number(PosnetFields{{"hn", "7"}, {"bt", "101"}}), "101");
    EXPECT_EQ(posnet_receipt_number(PosnetFields{{"pc", "3"}, {"hn", "7"}}), "7");
    EXPECT_EQ(posnet_receipt_number(PosnetFields{{"pc", "3"}}), "3");
    EXPECT_EQ(posnet_receipt_number(PosnetFields{{"xx", "3"}}), std::nullopt);
    EXPECT_EQ(posnet_receipt_number(fail("Drukarka nie odpowiada.")), std::nullopt);
}

TEST_P(Posnet, PrintsAReceiptWithEveryFormOfPayment) {
    Payload p = posnet_receipt({line("Szczepienie", "1", 5000, 5000, "8"), line("Karma", "2,5", 1000, 2500, "5"),
                         line("Badanie", "1", 2500, 2500, "zw")},
                        {{"cash", 1000}, {"card", 2000}, {"transfer", 3000}, {"deposit", 2000}, {"prepayment", 2000}});
    auto r = driver->print_receipt(p, "  Anna Nowak ", false);
    ASSERT_TRUE(r) << r.error() << "\n" << driver->trace();
    EXPECT_EQ(r->summary, "Posnet: 3 pozycji, 100.00");
    EXPECT_EQ(r->number, "101");

    EXPECT_EQ(sim->command_names(), (Names{"ftrcfg", "trinit", "trline", "trline", "trline", "trpayment", "trpayment",
                                           "trpayment", "trpayment", "trpayment", "trend", "scnt"}));
    const auto printed = sim->printed();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_EQ(printed[0].footer, "Anna Nowak");
    EXPECT_FALSE(printed[0].footer_nip);
    const auto& l = printed[0].lines;
    EXPECT_EQ(l[1].fields, (PosnetCommand{"trline", {{"na", "Karma"}, {"vt", "2"}, {"pr", "1000"}, {"st", "0"},
                                                      {"wa", "2500"}, {"il", "2.500"}}}.fields));
    EXPECT_EQ(l[0].field("vt"), "1");
    EXPECT_EQ(l[2].field("vt"), "4");
    const auto& pay = printed[0].payments;
    std::vector<std::vector<std::pair<std::string, std::string>>> fields;
    for (const auto& x : pay) fields.push_back(x.fields);
    EXPECT_EQ(fields, (std::vector<std::vector<std::pair<std::string, std::string>>>{
                          {{"ty", "0"}, {"wa", "1000"}},
                          {{"ty", "2"}, {"wa", "2000"}},
                          {{"ty", "8"}, {"wa", "3000"}},
                          {{"ty", "6"}, {"wa", "2000"}, {"na", "Kaucja"}},
                          {{"ty", "6"}, {"wa", "2000"}, {"na", "Przedplata"}}}));

    const auto trace = trace_lines(*driver);
    ASSERT_EQ(trace.size(), 24u);
    EXPECT_EQ(trace[0], "> [STX]ftrcfg[TAB]ca0[TAB]ccAnna Nowak[TAB]#2F85[ETX]");
    EXPECT_TRUE(trace[1].starts_with("< [STX]ftrcfg[TAB]#")) << trace[1];
    EXPECT_EQ(trace[22], "> " + posnet_trace_text(posnet_frame("scnt", {})));
    EXPECT_EQ(trace[23], "< " + posnet_trace_text(posnet_reply("scnt", {{"bt", "101"}, {"hn", "7"}})));
}

TEST_P(Posnet, ChecksTheReceiptBeforeSendingAnything) {
    Payload wrong_sum = posnet_receipt({line("A", "1", 1000, 1000)}, {{"card", 900}});
    EXPECT_EQ(driver->print_receipt(wrong_sum, "Jan", false).error(),
              "Formy platnosci (9.00) nie zgadzaja sie z kwota paragonu (10.00)");
    Payload unknown_rate = posnet_receipt({line("A", "1", 1000, 1000), line("B", "1", 100, 100, "7")});
    EXPECT_EQ(driver->print_receipt(unknown_rate, "Jan", false).error(),
              "Nieznana stawka VAT \"7\" w pozycji 2. Dozwolone stawki: 23, 8, 5, 0, zw, np.");
    EXPECT_TRUE(sim->commands().empty());
    EXPECT_EQ(driver->trace(), "");
}

TEST_P(Posnet, SendsOnlyCleanNamesAndQuantities) {
    const std::string long_name(200, 'x');
    Payload p = posnet_receipt({line("Żółć  dla\tpsa", "1", 100, 100), line("Kot 🐈 \x01\x7F\xC2\x9F", "abc", 200, 200),
                         line(long_name, "-2", 300, 300), line(" \t ", "0", 400, 400), line("Lek", "0,5", 1000, 500)});
    auto r = driver->print_receipt(p, "", false);
    ASSERT_TRUE(r) << r.error() << "\n" << driver->trace();
    const auto lines = sim->printed().at(0).lines;
    ASSERT_EQ(lines.size(), 5u);
    EXPECT_EQ(lines[0].field("na"), "Żółć  dlapsa");
    EXPECT_EQ(lines[1].field("na"), "Kot 🐈");
    EXPECT_EQ(lines[1].field("il"), "1.000");
    EXPECT_EQ(lines[2].field("na"), std::string(40, 'x'));
    EXPECT_EQ(lines[2].field("il"), "1.000");
    EXPECT_EQ(lines[3].field("na"), "Pozycja");
    EXPECT_EQ(lines[4].field("il"), "0.500");
    // A blank cashier and no NIP: no footer is sent.
    EXPECT_EQ(sim->command_names().front(), "trinit");
    EXPECT_EQ(sim->printed().at(0).footer, "");
}

TEST_P(Posnet, PutsTheBuyersNipOnTheReceipt) {
    Payload p = posnet_receipt({line("A", "1", 1000, 1000), line("B", "1", 500, 500)});
    p.buyerTaxId = "PL 123-456-78-90";
    auto r = driver->print_receipt(p, "Jan", true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->summary, "Posnet: 2 pozycji, 15.00");
    EXPECT_EQ(sim->command_names(), (Names{"ftrcfg", "trinit", "trline", "trnipset", "trline", "trpayment", "trend", "scnt"}));
    EXPECT_EQ(sim->printed().at(0).nip, "1234567890");

    // Neither the setting nor the payload asks for it: the NIP stays off the receipt.
    p.buyerTaxIdRequired = false;
    ASSERT_TRUE(driver->print_receipt(p, "Jan", false));
    EXPECT_EQ(sim->printed().at(1).nip, "");
    // Required by the payload, but with no digits in it: there is no NIP to print.
    p.buyerTaxIdRequired = true;
    p.buyerTaxId = "brak";
    ASSERT_TRUE(driver->print_receipt(p, "Jan", false));
    EXPECT_EQ(sim->printed().at(2).nip, "");
    EXPECT_EQ(sim->cancels(), 0);
}

TEST_P(Posnet, MovesARefusedNipIntoTheFooterAndBeginsAgain) {
    refuse("trnipset", "2031");
    Payload p = posnet_receipt({line("A", "1", 1000, 1000), line("B", "1", 500, 500)});
    p.buyerTaxId = "123-456-78-90";
    p.buyerTaxIdRequired = true;
    auto r = driver->print_receipt(p, " Jan Kowalski ", false);
    ASSERT_TRUE(r) << r.error() << "\n" << driver->trace();
    EXPECT_EQ(r->summary, "Posnet: 2 pozycji, 15.00, NIP w stopce");
    // The footer without the NIP goes back once the receipt is over, on the same link.
    EXPECT_EQ(sim->command_names(), (Names{"ftrcfg", "trinit", "trline", "trnipset", "prncancel", "ftrcfg", "trinit",
                                           "trline", "trline", "trpayment", "trend", "scnt", "ftrcfg"}));
    const auto footer = sim->commands()[5];
    EXPECT_EQ(footer.fields, (PosnetCommand{"ftrcfg", {{"ca", "0"}, {"cn", "NIP"}, {"cc", "1234567890 Jan Kowalski"}}}.fields));
    EXPECT_EQ(sim->commands().back().fields, (PosnetCommand{"ftrcfg", {{"ca", "0"}, {"cc", "Jan Kowalski"}}}.fields));
    const auto printed = sim->printed();
    ASSERT_EQ(printed.size(), 1u);
    EXPECT_TRUE(printed[0].footer_nip);
    EXPECT_EQ(printed[0].lines.size(), 2u);
    EXPECT_EQ(sim->cancels(), 1);
    EXPECT_NE(driver->trace().find("< [STX]ERR[TAB]ec2031[TAB]#"), std::string::npos);

    // A footer text is cut to 32 characters.
    refuse("trnipset", "2031");
    ASSERT_TRUE(driver->print_receipt(p, std::string(60, 'k'), false));
    EXPECT_EQ(sim->printed().at(1).footer, "1234567890 " + std::string(21, 'k'));
}

namespace {

// What the driver puts on record of the footer, in memory, with writes that can be refused.
struct TestFooterRecord final : NipFooterRecord {
    bool may = false;
    bool refuse_writes = false;
    Result<bool> may_hold_nip() override { return may; }
    Result<bool> note_nip() override {
        if (refuse_writes) return fail("No space left on device (os error 28)");
        return !std::exchange(may, true);
    }
    Status forget_nip() override {
        if (refuse_writes) return fail("No space left on device (os error 28)");
        may = false;
        return {};
    }
};

}  // namespace

TEST_P(Posnet, ABuyersNipInTheFooterNeverReachesTheNextReceipt) {
    // The printer refuses the NIP field, so the NIP goes into the footer; the cashier is blank, so
    // no footer of the ordinary path would ever replace it.
    auto record = std::make_shared<TestFooterRecord>();
    driver = std::make_unique<PosnetDriver>(sim->open_link(), record);
    Payload with_nip = posnet_receipt({line("A", "1", 1000, 1000)});
    with_nip.buyerTaxId = "1234567890";
    with_nip.buyerTaxIdRequired = true;
    const Payload next = posnet_receipt({line("B", "1", 500, 500)});
    // The footer without a NIP for a blank cashier: the cleaning of a blank text.
    const PosnetCommand clearing{"ftrcfg", {{"ca", "0"}, {"cc", "Pozycja"}}};
    // The next receipt, and how many footers it cost.
    auto print_next = [&](std::size_t footers) {
        const std::size_t sent = sim->commands().size();
        auto after = driver->print_receipt(next, "", false);
        ASSERT_TRUE(after) << after.error() << "\n" << driver->trace();
        const auto names = sim->command_names();
        EXPECT_EQ(std::count(names.begin() + static_cast<std::ptrdiff_t>(sent), names.end(), "ftrcfg"),
                  static_cast<std::ptrdiff_t>(footers));
        if (footers > 0) EXPECT_EQ(sim->commands().at(sent).fields, clearing.fields);
        EXPECT_FALSE(sim->printed().back().footer_nip);
    };

    // The ordinary path: with a blank cashier and no NIP, no footer goes out.
    ASSERT_TRUE(driver->print_receipt(next, "", false));
    EXPECT_EQ(sim->command_names(), (Names{"trinit", "trline", "trpayment", "trend", "scnt"}));

    struct Case {
        std::string what;
        std::vector<SimFault> faults;
        std::string error;  // of the receipt with the NIP; empty when it is printed
    };
    const std::vector<Case> cases = {
        {"printed", {}, ""},
        {"refused after the NIP footer", {SimFault::refuse("trend", "2041")},
         "Wartosc pozycji albo suma paragonu nie zgadza sie z cena i iloscia."},
        // The printer takes the NIP footer but answers too late: it holds it all the same, and the
        // late answer is not taken for the answer to the footer that replaces it.
        {"the NIP footer answered too late", {SimFault::late("ftrcfg", 8500ms)}, "Drukarka nie odpowiada."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        refuse("trnipset", "2031");
        for (const auto& f : c.faults) sim->add_fault(f);
        auto r = driver->print_receipt(with_nip, "", false);
        if (c.error.empty()) {
            ASSERT_TRUE(r) << r.error() << "\n" << driver->trace();
            EXPECT_EQ(r->summary, "Posnet: 1 pozycji, 10.00, NIP w stopce");
            EXPECT_TRUE(sim->printed().back().footer_nip);
        } else {
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error(), c.error);
        }
        // Whatever became of the receipt, the footer without the NIP followed it on the same link,
        // which alone takes the NIP off record: the next receipt costs no footer.
        EXPECT_EQ(sim->commands().back().fields, clearing.fields) << driver->trace();
        EXPECT_FALSE(sim->receipt_open());
        EXPECT_FALSE(record->may);
        print_next(0);
    }

    // The printer refuses the footer with the NIP: it keeps the one it had, and nothing stays on record.
    refuse("trnipset", "2031");
    refuse("ftrcfg", "2055");
    auto not_taken = driver->print_receipt(with_nip, "", false);
    ASSERT_FALSE(not_taken);
    EXPECT_EQ(not_taken.error(), "Bledny parametr rozkazu. Sprawdz sterownik.");
    EXPECT_FALSE(record->may);
    print_next(0);

    // The footer without the NIP is refused after the receipt: the NIP stays on record, and every
    // link replaces the footer once before its first receipt, as no answer says which printer it
    // reaches.
    refuse("trnipset", "2031");
    SimFault restore_refused = SimFault::refuse("ftrcfg", "2055");
    restore_refused.skip = 1;
    sim->add_fault(restore_refused);
    ASSERT_TRUE(driver->print_receipt(with_nip, "", false));
    EXPECT_TRUE(sim->printed().back().footer_nip);
    EXPECT_TRUE(record->may);
    print_next(1);
    print_next(0);
    EXPECT_TRUE(record->may);
    driver = std::make_unique<PosnetDriver>(sim->open_link(), record);
    print_next(1);

    // The printer refuses the new footer: the next receipt is not printed under the old NIP.
    driver = std::make_unique<PosnetDriver>(sim->open_link(), record);
    refuse("ftrcfg", "2055");
    const auto printed = sim->printed().size();
    auto refused = driver->print_receipt(next, "", false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Nie moge usunac NIP-u poprzedniego nabywcy ze stopki drukarki: Bledny parametr rozkazu. "
                               "Sprawdz sterownik. Paragon P/1 nie zostal wydrukowany; sprawdz drukarke i zlec go "
                               "ponownie.");
    EXPECT_EQ(driver->last_failure(), ReceiptFailure::FooterNotCleared);
    EXPECT_EQ(sim->printed().size(), printed);
    EXPECT_FALSE(sim->receipt_open());
    EXPECT_TRUE(record->may);
    // Taken at the next try, the receipt prints.
    print_next(1);

    // The record cannot be written: the NIP does not go into the footer, and the receipt, cancelled
    // after its first line, is not printed.
    record->refuse_writes = true;
    refuse("trnipset", "2031");
    auto unrecorded = driver->print_receipt(with_nip, "", false);
    ASSERT_FALSE(unrecorded);
    EXPECT_EQ(unrecorded.error(), "Nie moge zapisac stanu stopki drukarki: No space left on device (os error 28)");
    EXPECT_EQ(sim->command_names().back(), "prncancel");
    EXPECT_EQ(sim->printed().size(), printed + 1);
    EXPECT_FALSE(sim->receipt_open());
}

TEST_P(Posnet, ANipWithoutLinesIsNeverSent) {
    Payload p = posnet_receipt({});
    p.buyerTaxId = "1234567890";
    EXPECT_EQ(driver->print_receipt(p, "Jan", true).error(), "Paragon bez pozycji.");
    EXPECT_EQ(sim->command_names(), (Names{"ftrcfg", "trinit", "trpayment", "trend", "prncancel"}));
    EXPECT_FALSE(sim->receipt_open());
}

TEST_P(Posnet, CancelsTheReceiptWhenAStepFails) {
    struct Case {
        std::string command;
        SimFault::Action action;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"trline", SimFault::Action::Refuse, "Stawka VAT pozycji nie jest zaprogramowana w drukarce."},
        {"trpayment", SimFault::Action::Refuse, "Stawka VAT pozycji nie jest zaprogramowana w drukarce."},
        {"trend", SimFault::Action::Refuse, "Stawka VAT pozycji nie jest zaprogramowana w drukarce."},
        {"trline", SimFault::Action::Silent, "Drukarka nie odpowiada."},
        {"trpayment", SimFault::Action::Raw, "Zla suma kontrolna odpowiedzi (0000 zamiast A1EE)"},
        // The end may have been carried out: the receipt is uncertain, not plainly failed.
        {"trend", SimFault::Action::Raw, uncertain_receipt_text("P/1", "Brak konca ramki")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + std::to_string(static_cast<int>(c.action)));
        SimFault f = SimFault::make(c.command, c.action);
        f.code = "2000";
        f.raw = c.command == "trend" ? "\x02trend\t#" : "\x02trpayment\t#0000\x03";
        sim->add_fault(f);
        const int cancels = sim->cancels();
        auto r = driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "", false);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.expected);
        // An end that is not confirmed is settled by the receipt counter, read before anything is
        // cancelled (a printer may count the cancelled receipt); then the receipt is cancelled.
        const bool unconfirmed = c.command == "trend" && c.action == SimFault::Action::Raw;
        auto names = sim->command_names();
        EXPECT_EQ(names.back(), "prncancel");
        if (unconfirmed) EXPECT_EQ(names.at(names.size() - 2), "scnt");
        EXPECT_FALSE(sim->receipt_open());
        EXPECT_EQ(sim->cancels(), cancels + 1);
        const std::string cancelled = "< " + posnet_trace_text(posnet_reply("prncancel", {}));
        EXPECT_TRUE(driver->trace().ends_with(cancelled)) << driver->trace();
        if (c.action == SimFault::Action::Silent) {
            EXPECT_NE(driver->trace().find("< (brak odpowiedzi) Drukarka nie odpowiada.\n> [STX]prncancel"),
                      std::string::npos);
        }
    }
    EXPECT_TRUE(sim->printed().empty());
}

TEST_P(Posnet, FailuresBeforeTheReceiptBeginsCancelNothing) {
    refuse("ftrcfg", "2002");
    EXPECT_EQ(driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "Jan", false).error(),
              "Drukarka nie ma zaprogramowanego naglowka.");
    refuse("trinit", "2034");
    EXPECT_EQ(driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "Jan", false).error(),
              "Drukarka nie jest w trybie fiskalnym.");
    EXPECT_EQ(sim->command_names(), (Names{"ftrcfg", "ftrcfg", "trinit"}));
    // The trace holds the last receipt's exchange only.
    EXPECT_EQ(trace_lines(*driver).size(), 4u);
}

TEST_P(Posnet, WaitsEightSecondsForALateAnswer) {
    sim->add_fault(SimFault::late("trline", 7500ms));
    auto r = driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "", false);
    ASSERT_TRUE(r) << r.error() << "\n" << driver->trace();
    EXPECT_GE(clock.elapsed(), 7500ms);

    // Too late: the printer did print the line, so the receipt is cancelled once the answer
    // stops being awaited.
    sim->add_fault(SimFault::late("trline", 8500ms));
    r = driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "", false);
    EXPECT_EQ(r.error(), "Drukarka nie odpowiada.");
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_FALSE(sim->receipt_open());
}

TEST_P(Posnet, AReplyToAnotherCommandIsNeverTakenAsTheAnswer) {
    // The device query times out; its answer comes while the counters of a receipt are awaited.
    sim->add_fault(SimFault::late("sdev", 8500ms));
    EXPECT_EQ(driver->status().error(), "Drukarka nie odpowiada.");
    sim->add_fault(SimFault::late("scnt", 1000ms));
    auto r = driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "Jan", false);
    ASSERT_TRUE(r) << r.error() << "\n" << driver->trace();
    EXPECT_EQ(r->number, "101");
    const std::string stale = "< " + posnet_trace_text(posnet_reply("sdev", {{"nm", "POSNET Thermal HD"}}));
    auto trace = trace_lines(*driver);
    ASSERT_GE(trace.size(), 3u);
    EXPECT_EQ(std::vector(trace.end() - 3, trace.end()),
              (Names{"> " + posnet_trace_text(posnet_frame("scnt", {})), stale,
                     "< " + posnet_trace_text(posnet_reply("scnt", {{"bt", "101"}, {"hn", "7"}}))}));

    // The dropped reply does not lengthen the wait: the answer is due eight seconds after the
    // command all the same.
    sim->add_fault(SimFault::late("sdev", 8500ms));
    EXPECT_EQ(driver->status().error(), "Drukarka nie odpowiada.");
    sim->add_fault(SimFault::late("scnt", 8000ms));
    r = driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "Jan", false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->number, std::nullopt);
    EXPECT_TRUE(driver->trace().ends_with(stale + "\n< (brak odpowiedzi) Drukarka nie odpowiada.")) << driver->trace();

    // A refusal names no command: it stays the answer to the command sent.
    refuse("trinit", "2034");
    EXPECT_EQ(driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "Jan", false).error(),
              "Drukarka nie jest w trybie fiskalnym.");
    EXPECT_EQ(sim->printed().size(), 2u);
}

TEST_P(Posnet, AFloodOfRepliesToOtherCommandsIsReadNoFurtherThanOneReplyMayGo) {
    // A device that answers with nothing but replies to other commands, more of them than a
    // reply may hold: the wait ends there rather than taking all it sends.
    std::string flood;
    while (flood.size() <= kMaxReplyBytes) flood += posnet_reply("sdev", {{"nm", std::string(1000, 'x')}});
    sim->add_fault(SimFault::raw_reply("scnt", flood));
    auto r = driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "Jan", false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->number, std::nullopt);
    EXPECT_TRUE(driver->trace().ends_with("< (brak odpowiedzi) Drukarka nie odpowiada.")) << driver->trace().size();
    EXPECT_LT(clock.elapsed(), 8s);
}

TEST_P(Posnet, APrinterThatHangsUpFailsTheReceipt) {
    sim->add_fault(SimFault::make("trpayment", SimFault::Action::Close));
    auto r = driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "", false);
    ASSERT_FALSE(r);
    if (GetParam() == SimTransport::Tcp) {
        EXPECT_EQ(r.error(), "Blad odczytu z drukarki: drukarka zamknela polaczenie");
    } else {
        // A terminal whose other side is gone may already refuse the end of the write.
        EXPECT_TRUE(r.error().starts_with("Blad odczytu z drukarki: ") || r.error().starts_with("Blad zapisu do drukarki: "))
            << r.error();
    }
    EXPECT_LT(clock.elapsed(), 1s);
    EXPECT_TRUE(sim->hung_up()) << driver->trace() << ::testing::PrintToString(sim->command_names());
}

TEST_P(Posnet, ACounterReadFailureLeavesTheReceiptPrinted) {
    sim->add_fault(SimFault::make("scnt", SimFault::Action::Silent));
    auto r = driver->print_receipt(posnet_receipt({line("A", "1", 1000, 1000)}), "", false);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->number, std::nullopt);
    EXPECT_EQ(sim->printed().size(), 1u);
    EXPECT_TRUE(driver->trace().ends_with("< (brak odpowiedzi) Drukarka nie odpowiada."));
}

TEST_P(Posnet, StatusNamesTheDevice) {
    EXPECT_EQ(*driver->status(), "Odpowiada: POSNET Thermal HD");
    sim->add_fault(SimFault::raw_reply("sdev", posnet_reply("sdev", {{"xx", "1"}})));
    EXPECT_EQ(*driver->status(), "Odpowiada: drukarka Posnet");
    refuse("sdev", "40");
    EXPECT_EQ(driver->status().error(), "Drukarka zajeta przez inny program albo interfejs.");
    // status does not clear the trace: three exchanges, two lines each.
    EXPECT_EQ(trace_lines(*driver).size(), 6u);
    EXPECT_EQ(trace_lines(*driver)[0], "> " + posnet_trace_text(posnet_frame("sdev", {})));
}

INSTANTIATE_TEST_SUITE_P(Links, Posnet, ::testing::Values(SimTransport::Pty, SimTransport::Tcp),
                         [](const auto& info) { return std::string(transport_name(info.param)); });
