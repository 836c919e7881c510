// From the push message to the printed receipt, run by hand: print_bench [N] (default 50).
// A fake cloud service on loopback lists one job at a time and announces it on the push
// channel; the program's own push connection wakes the job loop, which fetches the job, opens
// the printer (a Posnet simulator on a pseudo-terminal), prints and reports. Each round is timed
// from the push message until the simulator has the whole receipt; the simulator's own time
// (from reading a request to writing its answer) is taken off. Then the receipt counter's reading,
// which goes before every receipt, is timed alone on the same port.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/job_loop.h"
#include "fiscal/serial/link_open.h"
#include "fiscal/drivers/posnet.h"
#if __has_include("fiscal/push/push_channel.h")
#include "fiscal/push/push_channel.h"
#define ORLENTA_BENCH_PUSH 1
#endif
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/fake_cloud/fake_cloud.h"
#include "support/fake_cloud/fake_fiscal.h"
#include "support/printers/posnet_sim.h"

using namespace orlenta;
using namespace orlenta::test;
using Stopwatch = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

namespace {

double percentile(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 50;
    CloudTestScope scope;
    FakeCloud cloud;
    FakeFiscal fiscal(cloud);
    cloud.on_ws_message([](const std::string&) { return std::vector<std::string>{R"({"t":"ready"})"}; });
    TempDir dir;
    auto app = std::make_shared<FakeApp>();
    app->config_dir = dir.path;
    auto key = load_device_key(*app);
    if (!key) return std::fprintf(stderr, "no device key: %s\n", key.error().c_str()), 1;
    cloud.add_device("c-1", key->public_key);
    Stored s;
    s.api_url = cloud.base_url();
    s.connector_id = "c-1";
    s.public_key = key->public_key;
    if (!save_stored(*app, s)) return 1;

    PosnetSim sim(SimTransport::Pty, nullptr);
    FiscalConfig config;
    config.model = "posnet";
    config.port = sim.pty_path();
    FiscalJobDeps deps;
    deps.load_config = [&](AppHandle&) { return config; };
    // The port is opened as the printer connection opens a listed port: by its name.
    deps.open_printer = [&](AppHandle&, const FiscalConfig& c, bool) -> OpenedPrinter {
        auto link = open_serial_port(c.port, c.baud);
        if (!link) return fail(link.error().description);
        return std::unique_ptr<FiscalPrinter>(std::make_unique<PosnetDriver>(std::move(*link)));
    };

#ifdef ORLENTA_BENCH_PUSH
    std::thread([app] {
        for (;;) push_connection_cycle(*app);
    }).detach();
#else
    // Without the push channel the "fiscal" message is acted on here, as the channel would.
    change_fiscal_status(*app, [](FiscalStatus& st) { st.socket = true; });
#endif
    std::thread([app, deps] { fiscal_job_loop(*app, deps, [](std::chrono::seconds s) { wait_for_jobs(s); }); }).detach();
    while (!fiscal_status_snapshot().socket) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The first pass after start has run; from here on every pass is started by a push.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    std::vector<double> total, own, net;
    auto last_push = Stopwatch::now();
    for (int i = 0; i < rounds; ++i) {
        // Passes begin at most every JOB_LOOP_MIN_INTERVAL: a push sooner than that waits for the
        // rest of it, which is the throttle, not the way to the printer that is timed here.
        std::this_thread::sleep_until(last_push + JOB_LOOP_MIN_INTERVAL + std::chrono::milliseconds(50));
        const std::size_t before = sim.printed().size();
        fiscal.add_job(fiscal_job("job-" + std::to_string(i), "P/" + std::to_string(i) + "/2026"));
        const auto busy0 = sim.busy();
        const auto t0 = Stopwatch::now();
        last_push = t0;
#ifdef ORLENTA_BENCH_PUSH
        cloud.ws_send_all(R"({"t":"fiscal"})");
#else
        wake_job_loop();
#endif
        while (sim.printed().size() == before) std::this_thread::sleep_for(std::chrono::microseconds(50));
        const double t = Ms(Stopwatch::now() - t0).count();
        const double sim_ms = Ms(sim.busy() - busy0).count();
        total.push_back(t);
        own.push_back(sim_ms);
        net.push_back(t - sim_ms);
        // Let the report go out before the next round, so rounds do not overlap.
        while (fiscal.results().size() < static_cast<std::size_t>(i + 1))
            std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    std::printf("rounds %d (every receipt printed and reported: %s)\n", rounds,
                fiscal.results().size() == static_cast<std::size_t>(rounds) ? "yes" : "no");
    std::printf("%-36s %8s %8s %8s\n", "", "median", "p95", "max");
    auto row = [](const char* name, const std::vector<double>& v) {
        std::printf("%-36s %6.2f ms %6.2f ms %6.2f ms\n", name, percentile(v, 0.5), percentile(v, 0.95),
                    *std::max_element(v.begin(), v.end()));
    };
    row("push to printed receipt", total);
    row("simulator's own time", own);
    row("push to printed, less the simulator", net);

    // What the reading of the receipt counter before each receipt adds to it: the same exchange,
    // on the same port, timed alone (less the simulator's own time). The job loop is waiting for
    // its next pass meanwhile.
    std::vector<double> counter;
    {
        auto link = open_serial_port(config.port, config.baud);
        if (!link) return std::fprintf(stderr, "the port does not open again: %s\n", link.error().description.c_str()), 1;
        PosnetDriver driver(std::move(*link));
        for (int i = 0; i < rounds; ++i) {
            const auto busy0 = sim.busy();
            const auto t0 = Stopwatch::now();
            if (!driver.read_receipt_counter()) return std::fprintf(stderr, "no receipt number read\n"), 1;
            counter.push_back(Ms(Stopwatch::now() - t0).count() - Ms(sim.busy() - busy0).count());
        }
    }
    row("counter read, less the simulator", counter);
    for (const auto& e : sim.errors()) std::fprintf(stderr, "simulator: %s\n", e.c_str());
    std::fflush(stdout);
    std::_Exit(0);
}
