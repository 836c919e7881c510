#pragma once
#include <string>
#include <string_view>
#include <vector>

namespace orlenta {

// The program's own origin: the private scheme that serves the embedded pages.
inline constexpr std::string_view APP_SCHEME = "app";
inline constexpr std::string_view APP_HOST = "localhost";
inline constexpr std::string_view APP_ORIGIN = "app://localhost";

// Which windows may use the shell's service operations, and from which pages. The program's own
// commands are not listed: every page of the program's own origin may call them.
struct PageGrant {
    std::vector<std::string> windows;      // whole-label patterns
    std::vector<std::string> permissions;  // the service operations granted
    bool local_pages_only = true;
};

PageGrant make_page_grant();

// True for an address of the program's own origin (scheme and host, nothing else).
bool is_app_origin(std::string_view url);

// The gate in front of the dispatcher: may this page call the program's own commands?
bool page_may_call_commands(std::string_view page_url);

// The gate in front of a service operation ("event:listen", "window:hide", ...).
bool page_may_use(const PageGrant& grant, std::string_view window_label, std::string_view page_url,
                  std::string_view operation);

}  // namespace orlenta
