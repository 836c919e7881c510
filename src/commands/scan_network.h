#pragma once
// The settings page's search for a network printer: the guards in order, then the probing of
// the network scan. The scan holds the printer lock from its start to its answer.
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

#include "fiscal/network/network_scan.h"
#include "util/result.h"

namespace orlenta {

inline constexpr std::string_view SCAN_NO_PORT_TEXT =
    "Wpisz port TCP odczytany z menu drukarki (2 USTAWIENIA > 1 PARAMETRY TRANSMISJI > 2 USTAWIENIA USŁUG > "
    "PORT TCP), potem szukaj.";
inline constexpr std::string_view SCAN_REFUSED_PORT_TEXT =
    "Na porcie {} pracują zwykle drukarki biurowe albo inne usługi, więc na nim nie szukamy. Sprawdź port w menu "
    "drukarki fiskalnej.";
inline constexpr std::string_view SCAN_PRINTER_BUSY_TEXT = "Drukarka drukuje, spróbuj za chwilę.";
inline constexpr std::string_view SCAN_NO_NETWORK_TEXT =
    "Ten komputer nie jest podłączony do sieci lokalnej, w której można szukać drukarki.";

using CandidateSource = std::function<std::vector<std::uint32_t>()>;

// The page command's work: the guards in order, then the probing. Tests hand in their own
// candidates (loopback addresses) and limits.
Result<NetworkScanResult> scan_network_task(std::uint16_t port, const CandidateSource& candidates = local_scan_candidates,
                                            const ScanLimits& limits = {});

}  // namespace orlenta
