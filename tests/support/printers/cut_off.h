#pragma once
// A run of the program cut off in the middle of a receipt (killed after its first line): the
// receipt stays open on the printer for the next run to find.
#include <gtest/gtest.h>

#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/drivers/posnet.h"
#include "support/printers/posnet_sim.h"
#include "support/printers/thermal_sim.h"

namespace orlenta::test {

inline void cut_off_mid_receipt(PosnetSim& sim) {
    PosnetDriver cut(sim.open_link());
    ASSERT_TRUE(cut.posnet_transact("trinit", {{"bm", "0"}}));
    ASSERT_TRUE(cut.posnet_transact(
        "trline", {{"na", "A"}, {"vt", "0"}, {"pr", "1000"}, {"st", "0"}, {"wa", "1000"}, {"il", "1.000"}}));
    ASSERT_TRUE(sim.receipt_open());
}

inline void cut_off_mid_receipt(ThermalSim& sim) {
    ElzabThermalDriver cut(sim.open_link());
    ASSERT_TRUE(cut.thermal_transact("1#e"));
    ASSERT_TRUE(cut.thermal_transact("0$h"));
    ASSERT_TRUE(cut.thermal_transact("1$lA\r1.\rA/10.00/10.00/"));
    ASSERT_TRUE(sim.receipt_open());
}

}  // namespace orlenta::test
