#pragma once
#include <cstdint>
#include <string>

namespace orlenta {

// Where the clinic database is and how the client library reaches it.
struct ConnConfig {
    std::string fbclient_path;
    std::string host;
    std::uint16_t port = 0;
    std::string db_path;
    std::string user;
    std::string pass;
};

}  // namespace orlenta
