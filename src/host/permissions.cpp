#include "host/permissions.h"

#include <algorithm>

namespace orlenta {

PageGrant make_page_grant() {
    PageGrant g;
    g.windows = {"main", "settings"};
    // The service operations this shell offers to pages: the event subscription.
    g.permissions = {"event:listen", "event:unlisten"};
    g.local_pages_only = true;
    return g;
}

bool is_app_origin(std::string_view url) {
    if (!url.starts_with(APP_ORIGIN)) return false;
    const std::string_view rest = url.substr(APP_ORIGIN.size());
    // "app://localhost" must not be the prefix of another host such as "app://localhost.evil".
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

bool page_may_call_commands(std::string_view page_url) { return is_app_origin(page_url); }

bool page_may_use(const PageGrant& grant, std::string_view window_label, std::string_view page_url,
                  std::string_view operation) {
    if (grant.local_pages_only && !is_app_origin(page_url)) return false;
    if (std::find(grant.windows.begin(), grant.windows.end(), window_label) == grant.windows.end()) return false;
    return std::find(grant.permissions.begin(), grant.permissions.end(), operation) != grant.permissions.end();
}

}  // namespace orlenta
