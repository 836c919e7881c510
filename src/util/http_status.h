#pragma once
#include <string>

namespace orlenta {

// The status as its number, one space and its standard reason phrase ("409 Conflict"); a status
// without one gets "<unknown status code>".
std::string http_status_text(long status);

}  // namespace orlenta
