/*
 * Runs a separate Firebird server through the shell script, in a temporary directory with a random
 * suffix and on a port the system picked. The constructor doesn't throw when the script or the
 * fixture copy fails: started() tells, so check it before using conn().
 */
#include "support/private_server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <random>

#include "support/firebird_env.h"

namespace orlenta::test {

// Binding to port 0 lets the system choose, and getsockname() reads the choice back. The socket is
// closed so that the server can bind the port itself.
static std::uint16_t free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(s);
    return ntohs(a.sin_port);
}

static int sh(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()); }

PrivateServer::PrivateServer() {
    std::random_device rd;
    root_ = std::filesystem::temp_directory_path() / ("orlenta-private-fb-" + std::to_string(rd()));
    port_ = free_port();
    const std::string script = std::string(ORLENTA_TEST_SOURCE_DIR) + "/../scripts/firebird.sh";
    const std::string args = root_.string() + " " + std::to_string(port_) + " " + password_;
    // The users live in the server's own security database, not in the clinic database: a copy
    // of the test script's fixture opens on this server as on that one.
    started_ = sh(script + " start " + args) == 0 && copy_fixture(root_ / "data/clinic.fdb");
}

void PrivateServer::stop() {
    sh(std::string(ORLENTA_TEST_SOURCE_DIR) + "/../scripts/firebird.sh stop " + root_.string());
}

PrivateServer::~PrivateServer() {
    // The server goes down before its files are removed. This runs even after a test has called
    // stop(), and the script's result is ignored.
    stop();
    // With an error code given, a failed removal is not thrown out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

ConnConfig PrivateServer::conn() const {
    return ConnConfig{"libfbclient.so.2", "localhost", port_, (root_ / "data/clinic.fdb").string(), "SYSDBA", password_};
}

}  // namespace orlenta::test
