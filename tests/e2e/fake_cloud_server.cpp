// The fake cloud service as a process of its own, for tests that drive the real program:
//   fake_cloud_server <connector id> <public key>
// prints its port on the first line of its output and serves until SIGTERM or SIGINT.
// GET /test/imports answers with every import package it received.
#include <csignal>
#include <iostream>

#include "support/fake_cloud/fake_cloud.h"
#include "support/fake_cloud/fake_imports.h"

using namespace orlenta::test;

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: fake_cloud_server <connector id> <public key>\n";
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before the server's thread starts, so that only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    FakeCloud cloud;
    cloud.add_device(argv[1], argv[2]);
    {
        FakeImports imports(cloud);
        cloud.route("GET", "/test/imports", [&](const FakeRequest&) {
            nlohmann::json all = nlohmann::json::array();
            for (const auto& p : imports.packages()) all.push_back(package_json(p));
            return FakeReply::json(200, all);
        });
        cloud.route("GET", "/v1/connector/self", [&](const FakeRequest& r) {
            if (!cloud.authorized_device(r)) return FakeReply::error(401, "UNAUTHORIZED");
            return FakeReply::json(200, {{"name", "Recepcja"}, {"scopes", {"import"}}});
        });
        std::cout << cloud.port() << std::endl;
        int sig = 0;
        sigwait(&stop, &sig);
    }
    return 0;
}
