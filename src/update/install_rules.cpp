/*
 * Decides from values the caller has already read, testing the rules in a fixed order and giving
 * the text of the first that forbids.
 */
#include "update/install_rules.h"

namespace orlenta {

bool in_night_window(std::optional<int> local_hour) { return local_hour && *local_hour >= 1 && *local_hour <= 4; }

std::optional<std::string_view> install_refusal(InstallTrigger trigger, bool stable_channel,
                                                std::optional<int> local_hour, const PrinterActivity& activity) {
    if (activity.outbox_pending) return OUTBOX_PENDING_TEXT;
    // Must follow the outbox test: an unscheduled trigger, or any off the stable channel, skips
    // only the night and quiet rules.
    if (trigger != InstallTrigger::Scheduled || !stable_channel) return std::nullopt;
    if (!in_night_window(local_hour)) return OUTSIDE_NIGHT_TEXT;
    // Whole seconds: 599.9 s is still too recent.
    if (activity.since_last_print &&
        std::chrono::duration_cast<std::chrono::seconds>(*activity.since_last_print) < QUIET_PERIOD)
        return PRINTER_NOT_QUIET_TEXT;
    return std::nullopt;
}

}  // namespace orlenta
