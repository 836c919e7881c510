#pragma once
// A small network of devices on loopback addresses (127.x.y.z) that share one TCP port, as the
// hosts of a clinic's network look to the printer scan: Elzab printers, devices that answer
// something else, hang up or keep silent, hosts that are not there (their connection attempts
// time out) and hosts with the port closed. Nothing of it leaves this computer.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "support/printers/elzab_sim.h"

namespace orlenta::test {

enum class Peer {
    Printer,   // an Elzab printer: ACK to ESC T
    Refusing,  // NAK to ESC T
    Garbage,   // a byte that is not ACK first
    HangsUp,   // closes the connection on ESC T
    Silent,    // takes the connection and ESC T, never answers
    Absent,    // no host there: connecting times out
    Closed,    // a host without the service: the connection is refused at once
};

struct PeerAt {
    std::uint32_t address;  // host byte order, inside 127.0.0.0/8
    Peer peer;
};

// 127.b.c.d in host byte order.
constexpr std::uint32_t loopback_address(unsigned b, unsigned c, unsigned d) { return 127u << 24 | b << 16 | c << 8 | d; }

class LoopbackNetwork {
public:
    explicit LoopbackNetwork(const std::vector<PeerAt>& peers);
    ~LoopbackNetwork();
    LoopbackNetwork(const LoopbackNetwork&) = delete;
    LoopbackNetwork& operator=(const LoopbackNetwork&) = delete;

    std::uint16_t port() const { return port_; }
    // The commands the simulator at that address received; empty for one without a simulator.
    std::vector<std::string> commands(std::uint32_t address);

private:
    void build(const std::vector<PeerAt>& peers, std::uint16_t port);
    void tear_down();

    std::uint16_t port_ = 0;
    std::vector<std::pair<std::uint32_t, std::unique_ptr<ElzabSim>>> sims_;
    std::vector<int> fds_;
};

}  // namespace orlenta::test
