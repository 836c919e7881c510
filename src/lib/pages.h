#pragma once
#include <string>
#include <string_view>

#include "host/app_context.h"

namespace orlenta {

struct PageResponse {
    int status = 200;
    std::string mime;  // empty for an error
    std::string body;
};

// Answers a request of the program's own origin ("app://localhost/...") from the page table.
PageResponse serve_page_request(const AppContext& ctx, std::string_view url);

}  // namespace orlenta
