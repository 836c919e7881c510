/*
 * Runs a table of install attempts through install_refusal and compares the refusal text, or
 * nullopt where the install may go ahead.
 */
#include "update/install_rules.h"

#include <gtest/gtest.h>

using namespace orlenta;
using namespace std::chrono_literals;

TEST(InstallRules, TheNightAndTheQuietPrinterBindOnlyTheScheduleOnTheStableChannel) {
    const PrinterActivity never{};
    // At 599.9 s the scheduled install is still refused, so the time must not be rounded up to the
    // 600 s that is enough.
    const PrinterActivity printed_599s{599s + 900ms, false};
    const PrinterActivity printed_600s{600s, false};
    // No print time here, so only the pending outbox can cause the refusal.
    const PrinterActivity outbox{std::nullopt, true};
    struct Case {
        InstallTrigger trigger;
        bool stable;
        std::optional<int> hour;
        PrinterActivity activity;
        std::optional<std::string_view> refusal;
    };
    // Each refused row breaks just one rule that binds it, so the expected text does not depend on
    // the order of the checks. The unstable scheduled row at hour 12 with 599.9 s would fail both
    // schedule rules on the stable channel, yet passes.
    const Case cases[] = {
        {InstallTrigger::Scheduled, true, 0, never, OUTSIDE_NIGHT_TEXT},  // 00:59
        {InstallTrigger::Scheduled, true, 1, never, std::nullopt},        // 01:00
        {InstallTrigger::Scheduled, true, 4, never, std::nullopt},        // 04:59
        {InstallTrigger::Scheduled, true, 5, never, OUTSIDE_NIGHT_TEXT},  // 05:00
        {InstallTrigger::Scheduled, true, std::nullopt, never, OUTSIDE_NIGHT_TEXT},
        {InstallTrigger::Scheduled, true, 2, printed_599s, PRINTER_NOT_QUIET_TEXT},
        {InstallTrigger::Scheduled, true, 2, printed_600s, std::nullopt},
        {InstallTrigger::Scheduled, false, 12, printed_599s, std::nullopt},
        {InstallTrigger::User, true, 12, printed_599s, std::nullopt},
        {InstallTrigger::Startup, true, 12, never, std::nullopt},
        {InstallTrigger::User, true, 12, outbox, OUTBOX_PENDING_TEXT},
        {InstallTrigger::Startup, false, 2, outbox, OUTBOX_PENDING_TEXT},
        {InstallTrigger::Scheduled, true, 3, outbox, OUTBOX_PENDING_TEXT},
    };
    for (const auto& c : cases) {
        // In the trace, -1 marks a row without an hour.
        SCOPED_TRACE(testing::Message() << "trigger " << int(c.trigger) << " stable " << c.stable << " hour "
                                        << c.hour.value_or(-1));
        EXPECT_EQ(install_refusal(c.trigger, c.stable, c.hour, c.activity), c.refusal);
    }
}
