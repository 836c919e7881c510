/*
 * Sets up test peers on 127.x.y.z addresses that share one port. The constructor gets a candidate
 * port from free_port, and build claims it address by address; when build throws a runtime_error,
 * tear_down clears what was set up and another port is tried. Peers that talk are ElzabSim objects
 * in sims_, absent ones are plain sockets in fds_, and closed ones get nothing, so the kernel
 * itself refuses the connection.
 */
#include "support/printers/loopback_network.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "fiscal/network/network_scan.h"

namespace orlenta::test {

namespace {

sockaddr_in socket_address(std::uint32_t address, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(address);
    return a;
}

int tcp_socket() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error(std::string("no socket: ") + std::strerror(errno));
    return fd;
}

// A port the system hands out on that address, free there at this moment.
std::uint16_t free_port(std::uint32_t address) {
    // Binding to port 0 makes the kernel pick. The socket is closed before the port is used, so
    // someone else can take it in between; the retries in the constructor allow for that.
    const int fd = tcp_socket();
    sockaddr_in a = socket_address(address, 0);
    socklen_t len = sizeof a;
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0;
    ::close(fd);
    if (!ok) throw std::runtime_error("no free port on " + ipv4_text(address));
    return ntohs(a.sin_port);
}

}  // namespace

LoopbackNetwork::LoopbackNetwork(const std::vector<PeerAt>& peers) {
    for (const auto& p : peers)
        if (p.address >> 24 != 127) throw std::invalid_argument("not a loopback address: " + ipv4_text(p.address));
    // The port must be free on every address at once; another test may hold it on one of them.
    std::string last;
    for (int attempt = 0; attempt < 50; ++attempt) {
        const std::uint16_t port = free_port(peers.empty() ? loopback_address(0, 0, 1) : peers.front().address);
        try {
            build(peers, port);
            port_ = port;
            return;
        } catch (const std::runtime_error& e) {
            // build appends to sims_ and fds_, so a failed attempt has to be emptied before the
            // next one. The destructor does not run for a constructor that throws, which makes
            // this the cleanup after the last attempt too.
            last = e.what();
            tear_down();
        }
    }
    throw std::runtime_error("no port free on every address: " + last);
}

LoopbackNetwork::~LoopbackNetwork() { tear_down(); }

void LoopbackNetwork::build(const std::vector<PeerAt>& peers, std::uint16_t port) {
    for (const auto& p : peers) {
        if (p.peer == Peer::Closed) continue;
        if (p.peer == Peer::Absent) {
            // A listener that never accepts, with its one-place queue taken: the kernel drops
            // every further connection request, which then times out as for a missing host.
            const int listener = tcp_socket();
            // Stored before the calls below can throw, so that tear_down closes it.
            fds_.push_back(listener);
            const int one = 1;
            ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
            sockaddr_in a = socket_address(p.address, port);
            if (::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(listener, 0) != 0)
                throw std::runtime_error("no port on " + ipv4_text(p.address) + ": " + std::strerror(errno));
            // The kernel completes this connection without an accept, so the blocking connect
            // returns. The socket must stay open to keep the queue taken.
            const int filler = tcp_socket();
            fds_.push_back(filler);
            if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                throw std::runtime_error("cannot fill the queue of " + ipv4_text(p.address));
            continue;
        }
        auto sim = std::make_unique<ElzabSim>(SimTransport::Tcp, nullptr, SimTcpAddress{ipv4_text(p.address), port});
        // PrinterSim::handle counts down positive values of times and erases the fault at zero; -1
        // is left alone, so the peer misbehaves on every ESC T.
        auto every = [](SimFault f) {
            f.times = -1;
            return f;
        };
        switch (p.peer) {
            case Peer::Refusing: sim->add_fault(every(SimFault::refuse("T", ""))); break;
            case Peer::Garbage: sim->add_fault(every(SimFault::raw_reply("T", std::string("\x41\x06", 2)))); break;
            case Peer::HangsUp: sim->add_fault(every(SimFault::make("T", SimFault::Action::Close))); break;
            case Peer::Silent: sim->add_fault(every(SimFault::make("T", SimFault::Action::Silent))); break;
            default: break;
        }
        sims_.emplace_back(p.address, std::move(sim));
    }
}

void LoopbackNetwork::tear_down() {
    sims_.clear();
    for (int fd : fds_) ::close(fd);
    fds_.clear();
}

std::vector<std::string> LoopbackNetwork::commands(std::uint32_t address) {
    for (auto& [a, sim] : sims_)
        if (a == address) return sim->commands();
    return {};
}

}  // namespace orlenta::test
