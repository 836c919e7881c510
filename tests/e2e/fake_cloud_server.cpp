// The fake cloud service as a process of its own, for the end-to-end tests:
//   fake_cloud_server <pairing code>             a clinic whose panel issued this pairing code
//   fake_cloud_server <connector id> <public key> a device that is already paired
// Prints "port N" once it listens and serves the import API as well (GET /test/imports answers
// with every import package it received), the fiscal job API (POST /test/fiscal/jobs lists a
// job and announces it on the push channel, POST /test/fiscal/list-reply answers every job list
// request from then on with status 200 and the posted bytes as they stand, GET /test/fiscal/results
// answers with every result the service took, GET /test/fiscal/timed-results the same with "at",
// when each came, in milliseconds on the monotonic clock, GET /test/fiscal/reports every result the device sent,
// taken or not, as {"job": its job's id as the path has it, "at"}, POST /test/fiscal/results/off and /on stop and
// resume taking them, POST /test/fiscal/results/fail {"mode": "503"|"cut"|"lost", "count": N} fails
// the next N reports, POST /test/fiscal/relist {"id"} lists a settled job again, GET
// /test/fiscal/listed answers with the ids listed now), the push channel (POST /test/push wakes
// every connected device; POST /test/push/drop closes every push connection; POST
// /test/push/flood sends "ready" and "fiscal" in turn without end until POST /test/push/flood/stop;
// GET /test/push/flooded answers {"messages": sent so far, "job_lists": job list requests, "cut": floods
// that ended because the device went away}; GET /test/push/connections answers {"connections": the
// push channel connections made so far}) and the
// log of the requests the device made so far (GET /test/requests, "METHOD PATH" a line). A code
// that the device asks to show (POST /v1/connector/pairings) is SHOWN_CODE, valid until
// SHOWN_CODE_EXPIRES, and stays unconfirmed until POST /test/pairing/confirm confirms it in the
// panel; from then on its polls get no answer (GET /test/pairing/held counts them), as polls under
// way, until POST /test/pairing/answer, after which they are answered with the paired device.
// Ends on SIGTERM or SIGINT, and when its standard input is a pipe that closes (the test ended or
// died).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "support/fake_cloud/fake_cloud.h"
#include "support/fake_cloud/fake_fiscal.h"
#include "support/fake_cloud/fake_imports.h"

using namespace orlenta::test;

namespace {

const std::string PAIRED_CONNECTOR_ID = "c-e2e";
const std::string SHOWN_CODE = "ORL-SHOWN-00001";
const std::string SHOWN_CODE_EXPIRES = "2030-01-02T09:22:42Z";

nlohmann::json identity() {
    return {{"connectorId", PAIRED_CONNECTOR_ID}, {"organizationId", "o-e2e"}, {"organizationName", "Lecznica Pod Lipami"},
            {"locationId", "l-1"}, {"locationName", "Recepcja"}, {"name", "Komputer w recepcji"},
            {"kind", "desktop"}, {"scopes", {"fiscal", "import"}}};
}

struct ShownPairing {
    std::mutex mu;
    std::string key;         // the public key the pairing request announced
    bool confirmed = false;  // in the panel
    bool holding = false;    // polls get no answer
    int held = 0;
};

// A pipe from the test (Node hands its child a socket pair), not /dev/null or a terminal.
bool stdin_is_pipe() {
    struct stat st{};
    return ::fstat(0, &st) == 0 && (S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode));
}

// On the clock of the printer simulator's log, so that a report can be put among its requests.
double monotonic_ms(std::chrono::steady_clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t.time_since_epoch()).count();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 && argc != 3) {
        std::cerr << "usage: fake_cloud_server <pairing code> | <connector id> <public key>\n";
        return 2;
    }
    std::optional<std::string> code;
    std::string connector_id = PAIRED_CONNECTOR_ID;
    if (argc == 2) code = argv[1];
    else connector_id = argv[1];

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTERM);
    sigaddset(&stop, SIGINT);
    // Blocked before the server's thread starts, so that only sigwait below receives them.
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    FakeCloud cloud;
    FakeCloud* c = &cloud;
    if (!code) cloud.add_device(connector_id, argv[2]);
    {
        FakeImports imports(cloud);
        FakeFiscal fiscal(cloud);
        cloud.route("POST", "/test/fiscal/jobs", [&fiscal, c](const FakeRequest& req) {
            fiscal.add_job(req.json());
            c->push_fiscal();
            return FakeReply::text(204, "");
        });
        // "off" cuts every report off unanswered until "on".
        cloud.route("POST", "/test/fiscal/results/off", [&fiscal](const FakeRequest&) {
            fiscal.take_results(false);
            return FakeReply::text(204, "");
        });
        cloud.route("POST", "/test/fiscal/results/on", [&fiscal](const FakeRequest&) {
            fiscal.take_results(true);
            return FakeReply::text(204, "");
        });
        // A settled job listed again: {"id": …}.
        cloud.route("POST", "/test/fiscal/relist", [&fiscal](const FakeRequest& req) {
            const auto body = req.json();
            const std::string id = body.is_object() ? body.value("id", "") : "";
            return FakeReply::text(fiscal.list_again(id) ? 204 : 404, "");
        });
        // The next reports fail: {"mode": "503" | "cut" | "lost", "count": N}; a count of 0 ends it.
        cloud.route("POST", "/test/fiscal/results/fail", [&fiscal](const FakeRequest& req) {
            const auto body = req.json();
            if (!body.is_object() || !body.contains("count") || !body["count"].is_number_integer())
                return FakeReply::text(400, "");
            const std::string mode = body.value("mode", "503");
            const auto fault = mode == "cut"    ? FakeFiscal::ResultFault::Cut
                               : mode == "lost" ? FakeFiscal::ResultFault::AnswerLost
                                                : FakeFiscal::ResultFault::Unavailable;
            fiscal.fail_results(fault, body["count"].get<int>());
            return FakeReply::text(204, "");
        });
        cloud.route("GET", "/test/fiscal/listed", [&fiscal](const FakeRequest&) {
            return FakeReply::json(200, fiscal.listed_ids());
        });
        cloud.route("POST", "/test/fiscal/list-reply", [c](const FakeRequest& req) {
            c->route("GET", "/v1/connector/fiscal/jobs",
                     [body = req.body](const FakeRequest&) { return FakeReply::text(200, body); });
            return FakeReply::text(204, "");
        });
        cloud.route("GET", "/test/fiscal/results", [&fiscal](const FakeRequest&) {
            nlohmann::json all = nlohmann::json::array();
            for (const auto& r : fiscal.results()) all.push_back({{"job_id", r.job_id}, {"body", r.body}});
            return FakeReply::json(200, all);
        });
        cloud.route("GET", "/test/fiscal/timed-results", [&fiscal](const FakeRequest&) {
            nlohmann::json all = nlohmann::json::array();
            for (const auto& r : fiscal.results())
                all.push_back({{"job_id", r.job_id}, {"body", r.body}, {"at", monotonic_ms(r.at)}});
            return FakeReply::json(200, all);
        });
        cloud.route("GET", "/test/fiscal/reports", [c](const FakeRequest&) {
            const std::string prefix = "/v1/connector/fiscal/jobs/", suffix = "/result";
            nlohmann::json all = nlohmann::json::array();
            for (const auto& r : c->requests())
                if (r.method == "POST" && r.path.size() > prefix.size() + suffix.size() && r.path.starts_with(prefix) &&
                    r.path.ends_with(suffix))
                    all.push_back({{"job", r.path.substr(prefix.size(), r.path.size() - prefix.size() - suffix.size())},
                                   {"at", monotonic_ms(r.at)}});
            return FakeReply::json(200, all);
        });
        cloud.route("GET", "/test/requests", [c](const FakeRequest&) {
            std::string log;
            for (const auto& r : c->requests())
                if (!r.path.starts_with("/test/")) log += r.method + ' ' + r.path + '\n';
            return FakeReply::text(200, log);
        });
        cloud.route("GET", "/test/imports", [&](const FakeRequest&) {
            nlohmann::json all = nlohmann::json::array();
            for (const auto& p : imports.packages()) all.push_back(package_json(p));
            return FakeReply::json(200, all);
        });
        cloud.route("POST", "/v1/connector/enroll", [c, code](const FakeRequest& req) {
            const auto body = req.json();
            if (!code || !body.is_object() || body.value("code", "") != *code)
                return FakeReply::error(404, "CONNECTOR_PAIRING_INVALID");
            c->add_device(PAIRED_CONNECTOR_ID, body.value("publicKey", ""));
            return FakeReply::json(200, identity());
        });
        // The shown code's pairing, as the panel handles it: confirmed there, the device is paired
        // with the key the pairing announced, and a new pairing of that key is refused.
        auto shown = std::make_shared<ShownPairing>();
        cloud.route("POST", "/v1/connector/pairings", [shown](const FakeRequest& req) {
            const auto body = req.json();
            const std::string key = body.is_object() ? body.value("publicKey", "") : "";
            std::lock_guard lock(shown->mu);
            if (shown->confirmed && key == shown->key) return FakeReply::error(409, "CONNECTOR_KEY_IN_USE");
            shown->key = key;
            return FakeReply::json(200, {{"pairingId", "p-e2e"}, {"pollSecret", "s-e2e"}, {"code", SHOWN_CODE},
                                         {"expiresAt", SHOWN_CODE_EXPIRES}});
        });
        cloud.route("POST", "/v1/connector/pairings/p-e2e/poll", [shown](const FakeRequest& req) {
            const auto body = req.json();
            std::lock_guard lock(shown->mu);
            if (!body.is_object() || body.value("pollSecret", "") != "s-e2e")
                return FakeReply::error(404, "CONNECTOR_PAIRING_INVALID");
            if (!shown->confirmed) return FakeReply::json(200, {{"status", "pending"}});
            if (shown->holding) {
                ++shown->held;
                return FakeReply::no_answer();
            }
            return FakeReply::json(200, {{"status", "paired"}, {"connector", identity()}});
        });
        cloud.route("POST", "/test/pairing/confirm", [c, shown](const FakeRequest&) {
            std::lock_guard lock(shown->mu);
            shown->confirmed = true;
            shown->holding = true;
            c->add_device(PAIRED_CONNECTOR_ID, shown->key);
            return FakeReply::text(204, "");
        });
        cloud.route("POST", "/test/pairing/answer", [shown](const FakeRequest&) {
            std::lock_guard lock(shown->mu);
            shown->holding = false;
            return FakeReply::text(204, "");
        });
        cloud.route("GET", "/test/pairing/held", [shown](const FakeRequest&) {
            std::lock_guard lock(shown->mu);
            return FakeReply::json(200, {{"held", shown->held}});
        });
        auto authorized = [c, connector_id](const FakeRequest& req, FakeReply ok) {
            return c->authorized_device(req) == connector_id ? ok : FakeReply::error(401, "UNAUTHORIZED", "bad token");
        };
        const nlohmann::json self = code ? nlohmann::json{{"name", "Komputer w recepcji"}}
                                         : nlohmann::json{{"name", "Recepcja"}, {"scopes", {"import"}}};
        cloud.route("GET", "/v1/connector/self",
                    [authorized, self](const FakeRequest& req) { return authorized(req, FakeReply::json(200, self)); });
        cloud.route("POST", "/v1/connector/heartbeat",
                    [authorized](const FakeRequest& req) { return authorized(req, FakeReply::text(204, "")); });
        cloud.route("DELETE", "/v1/connector/self", [c, authorized, connector_id](const FakeRequest& req) {
            auto reply = authorized(req, FakeReply::text(204, ""));
            if (reply.status == 204) c->revoke_device(connector_id);
            return reply;
        });
        // The push channel: devices that authenticate get "ready"; POST /test/push sends every
        // open connection {"t":"fiscal"}.
        cloud.enable_push();
        cloud.route("POST", "/test/push", [c](const FakeRequest&) {
            c->push_fiscal();
            return FakeReply::text(204, "");
        });
        // A service gone wild: "ready" and "fiscal" in turn to every open connection, as fast as
        // it takes them, until stopped.
        cloud.route("POST", "/test/push/flood", [c](const FakeRequest&) {
            c->ws_flood({R"({"t":"ready"})", R"({"t":"fiscal"})"});
            return FakeReply::text(204, "");
        });
        cloud.route("POST", "/test/push/flood/stop", [c](const FakeRequest&) {
            c->ws_flood_stop();
            return FakeReply::text(204, "");
        });
        // The service drops every push connection; the devices connect again.
        cloud.route("POST", "/test/push/drop", [c](const FakeRequest&) {
            c->ws_close_all();
            return FakeReply::text(204, "");
        });
        cloud.route("GET", "/test/push/connections", [c](const FakeRequest&) {
            return FakeReply::json(200, {{"connections", c->ws_upgrades().size()}});
        });
        cloud.route("GET", "/test/push/flooded", [c, &fiscal](const FakeRequest&) {
            return FakeReply::json(200, {{"messages", c->ws_flooded()}, {"job_lists", fiscal.list_requests()}, {"cut", c->ws_flood_cut()}});
        });
        std::printf("port %u\n", cloud.port());
        std::fflush(stdout);

        if (stdin_is_pipe()) {
            std::thread([] {
                char buf[256];
                while (::read(0, buf, sizeof buf) > 0) {
                }
                ::kill(::getpid(), SIGTERM);
            }).detach();
        }
        int sig = 0;
        sigwait(&stop, &sig);
    }
    // The log of the requests, for a test that wants to look at what the program sent.
    for (const auto& r : cloud.requests()) std::cerr << r.method << ' ' << r.path << '\n';
    return 0;
}
