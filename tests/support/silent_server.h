#pragma once
// A loopback server that accepts every connection and never says a word: what a hung database
// server looks like to its clients.
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace orlenta::test {

class SilentServer {
public:
    SilentServer();
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    std::uint16_t port() const { return port_; }
    // Closes the listener and every connection it holds: their clients see the peer go away.
    void stop();

private:
    int listener_ = -1;
    int wake_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    std::vector<int> held_;
};

}  // namespace orlenta::test
