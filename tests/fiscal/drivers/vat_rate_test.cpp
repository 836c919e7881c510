// A VAT rate text that is not exactly one of the six the service uses is refused by every driver
// with one text, before a byte of the receipt reaches the printer: printed, it would carry a rate
// it does not have (the first slot, or a position a wrapped number lands on).
#include <gtest/gtest.h>

#include "fiscal/drivers/elzab_esc.h"
#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/drivers/posnet.h"
#include "support/printers/elzab_sim.h"
#include "support/printers/posnet_sim.h"
#include "support/printers/thermal_sim.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

const std::vector<std::string> kUnknownRates = {"7",  "22",  " 8",  "8 ",  "8%",  "16407", "023", "+8", "",  "ZW",
                                                "Zw", "NP",  "8.0", "23,00", "-8", "16392", "A",  "0.0", "zw ", "23%"};

Payload receipt_with_rate(const std::string& rate) {
    Payload p;
    p.receiptId = "r-1";
    p.lines = {Line{"Szczepienie", "1", 5000, 5000, "8"}, Line{"Karma", "1", 1000, 1000, rate}};
    p.totalGross = 6000;
    return p;
}

// The table against one driver and its simulator; a receipt with a known rate then shows that
// the simulator does hear the driver.
template <class Sim, class Driver>
void refuses_every_unknown_rate(SimTransport transport) {
    FakeClock clock;
    Sim sim(transport, &clock);
    Driver driver(sim.open_link());
    for (const auto& rate : kUnknownRates) {
        auto r = driver.print_receipt(receipt_with_rate(rate), "Kasa", false);
        ASSERT_FALSE(r) << "\"" << rate << "\"";
        EXPECT_EQ(r.error(),
                  "Nieznana stawka VAT \"" + rate + "\" w pozycji 2. Dozwolone stawki: 23, 8, 5, 0, zw, np.");
        EXPECT_EQ(driver.trace(), "") << "\"" << rate << "\"";
    }
    EXPECT_TRUE(sim.commands().empty());
    EXPECT_TRUE(sim.errors().empty()) << ::testing::PrintToString(sim.errors());

    auto known = driver.print_receipt(receipt_with_rate("23"), "Kasa", false);
    ASSERT_TRUE(known) << known.error() << "\n" << driver.trace();
    EXPECT_EQ(sim.printed().size(), 1u);
}

class UnknownVatRate : public ::testing::TestWithParam<SimTransport> {};

}  // namespace

TEST_P(UnknownVatRate, PosnetRefusesItBeforeAnyByte) { refuses_every_unknown_rate<PosnetSim, PosnetDriver>(GetParam()); }

TEST_P(UnknownVatRate, ElzabEscRefusesItBeforeAnyByte) {
    refuses_every_unknown_rate<ElzabSim, ElzabEscDriver>(GetParam());
}

TEST_P(UnknownVatRate, ThermalRefusesItBeforeAnyByte) {
    refuses_every_unknown_rate<ThermalSim, ElzabThermalDriver>(GetParam());
}

INSTANTIATE_TEST_SUITE_P(Links, UnknownVatRate, ::testing::Values(SimTransport::Pty, SimTransport::Tcp),
                         [](const auto& info) { return std::string(transport_name(info.param)); });
