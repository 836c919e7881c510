#pragma once
// When a downloaded update may be installed: the rules the install gate and the update schedule
// share, free of any clock or lock so that they can be tried hour by hour.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "fiscal/worker/fiscal_state.h"
#include "update/update_status.h"

namespace orlenta {

inline constexpr std::string_view OUTBOX_PENDING_TEXT =
    "Ostatni paragon wydrukował się, ale serwer jeszcze o nim nie wie. Aktualizacja poczeka.";
inline constexpr std::string_view OUTSIDE_NIGHT_TEXT = "Aktualizacja zainstaluje się w nocy, między 01:00 a 05:00.";
inline constexpr std::string_view PRINTER_NOT_QUIET_TEXT = "Drukarka niedawno drukowała. Aktualizacja poczeka na ciszę.";
inline constexpr std::string_view NOTHING_DOWNLOADED_TEXT = "Nie ma pobranej aktualizacji.";
inline constexpr std::string_view PRINTER_STILL_BUSY_TEXT = "Drukarka nadal drukuje. Spróbuję ponownie za godzinę.";

inline constexpr std::chrono::seconds QUIET_PERIOD{600};

// Local hours 1 to 4 (01:00 to 04:59). An hour that could not be read is outside.
bool in_night_window(std::optional<int> local_hour);

// The refusal text of the first rule that forbids installing now, or none. A receipt outcome
// the service has not taken forbids every trigger; the night and the quiet printer bind only the
// schedule on the stable channel.
std::optional<std::string_view> install_refusal(InstallTrigger trigger, bool stable_channel,
                                                std::optional<int> local_hour, const PrinterActivity& activity);

}  // namespace orlenta
