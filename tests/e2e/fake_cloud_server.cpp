// The fake cloud service as a process of its own, for the end-to-end tests: a clinic whose
// panel issued one pairing code. Prints "port N" once it listens; ends when its standard input
// closes (the test ended or died) or on SIGTERM.
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <unistd.h>

#include "support/fake_cloud/fake_cloud.h"

using namespace orlenta::test;

namespace {

const std::string CONNECTOR_ID = "c-e2e";

nlohmann::json identity() {
    return {{"connectorId", CONNECTOR_ID}, {"organizationId", "o-e2e"}, {"organizationName", "Lecznica Pod Lipami"},
            {"locationId", "l-1"}, {"locationName", "Recepcja"}, {"name", "Komputer w recepcji"},
            {"kind", "desktop"}, {"scopes", {"fiscal", "import"}}};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: fake_cloud_server <pairing code>\n";
        return 2;
    }
    const std::string code = argv[1];
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);  // before the server's thread inherits the mask

    FakeCloud cloud;
    FakeCloud* c = &cloud;
    cloud.route("POST", "/v1/connector/enroll", [c, code](const FakeRequest& req) {
        const auto body = req.json();
        if (!body.is_object() || body.value("code", "") != code) return FakeReply::error(404, "CONNECTOR_PAIRING_INVALID");
        c->add_device(CONNECTOR_ID, body.value("publicKey", ""));
        return FakeReply::json(200, identity());
    });
    auto authorized = [c](const FakeRequest& req, FakeReply ok) {
        return c->authorized_device(req) == CONNECTOR_ID ? ok : FakeReply::error(401, "UNAUTHORIZED", "bad token");
    };
    cloud.route("GET", "/v1/connector/self", [authorized](const FakeRequest& req) {
        return authorized(req, FakeReply::json(200, {{"name", "Komputer w recepcji"}}));
    });
    cloud.route("POST", "/v1/connector/heartbeat",
                [authorized](const FakeRequest& req) { return authorized(req, FakeReply::text(204, "")); });
    cloud.route("DELETE", "/v1/connector/self", [c, authorized](const FakeRequest& req) {
        auto reply = authorized(req, FakeReply::text(204, ""));
        if (reply.status == 204) c->revoke_device(CONNECTOR_ID);
        return reply;
    });
    std::printf("port %u\n", cloud.port());
    std::fflush(stdout);

    std::thread([] {
        char buf[256];
        while (::read(0, buf, sizeof buf) > 0) {
        }
        ::kill(::getpid(), SIGTERM);
    }).detach();
    int sig = 0;
    sigwait(&stop, &sig);
    // The log of the requests, for a test that wants to look at what the program sent.
    for (const auto& r : cloud.requests()) std::cerr << r.method << ' ' << r.path << '\n';
    return 0;
}
