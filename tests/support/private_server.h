#pragma once
// A Firebird server of a test's own, for tests that stop it while they run.
#include <cstdint>
#include <filesystem>
#include <string>

#include "extract/conn_config.h"

namespace orlenta::test {

class PrivateServer {
public:
    // Starts a server on a free loopback port with a copy of the fixture database on it; needs the
    // test script's server, whose fixture it copies.
    PrivateServer();
    ~PrivateServer();
    bool started() const { return started_; }
    void stop();
    ConnConfig conn() const;

private:
    std::filesystem::path root_;
    std::uint16_t port_ = 0;
    std::string password_ = "private-test";
    bool started_ = false;
};

}  // namespace orlenta::test
