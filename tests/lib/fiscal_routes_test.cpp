// The fiscal settings, status and printer check as the pages call them.
#include <gtest/gtest.h>

#include "fiscal/worker/fiscal_config.h"
#include "fiscal/worker/fiscal_state.h"
#include "fiscal/worker/job_results.h"
#include "lib/dispatch.h"
#include "support/command_call.h"
#include "support/fake_app.h"
#include "support/printers/posnet_sim.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

// Points the application at an empty configuration directory and resets the fiscal state before
// and after each test. That state does not belong to the fixture, so a status or a pending wake-up
// would otherwise carry over into the next test.
struct FiscalRoutes : ::testing::Test {
    TempDir dir;
    std::shared_ptr<FakeApp> app = std::make_shared<FakeApp>();

    FiscalRoutes() {
        reset_fiscal_state();
        app->config_dir = dir.path;
    }
    ~FiscalRoutes() override { reset_fiscal_state(); }

    std::pair<bool, nlohmann::json> call(const std::string& name, std::string_view args = "{}") {
        return call_command(app, name, args);
    }
};

}  // namespace

TEST_F(FiscalRoutes, SettingsAreReadSavedAndAnsweredAsTheFormSentThem) {
    auto got = call("fiscal_config_get");
    EXPECT_TRUE(got.first);
    EXPECT_EQ(got.second.dump(),
              R"({"baud":9600,"cashier":"","connection":"usb","host":"","model":"none","port":"","print_buyer":false,"tcp_port":0})");

    auto set = call("fiscal_config_set", R"({"config":{"model":"posnet","connection":"network","host":" 10.0.0.7 ","tcp_port":6001}})");
    EXPECT_TRUE(set.first) << set.second;
    EXPECT_EQ(set.second["host"], " 10.0.0.7 ");
    EXPECT_EQ(set.second["baud"], 9600);
    EXPECT_EQ(call("fiscal_config_get").second["host"], "10.0.0.7");
    // Saving wakes whoever waits for jobs, so a wait of zero succeeds. It also uses up the
    // wake-up, which lets the same call after the refused settings show that they raised none.
    EXPECT_TRUE(wait_for_jobs(0ms));

    // The settings are read by position here, and the last value, a baud of 1, is out of range.
    auto refused = call("fiscal_config_set", R"({"config":["posnet","usb","COM3","",0,1]})");
    EXPECT_FALSE(refused.first);
    EXPECT_EQ(refused.second, "Predkosc portu poza zakresem.");
    EXPECT_FALSE(wait_for_jobs(0ms));
    auto missing = call("fiscal_config_set", "{}");
    EXPECT_FALSE(missing.first);
    EXPECT_EQ(missing.second,
              "invalid args `config` for command `fiscal_config_set`: command fiscal_config_set missing required key config");
    auto wrong = call("fiscal_config_set", R"({"config":"posnet"})");
    EXPECT_EQ(wrong.second,
              "invalid args `config` for command `fiscal_config_set`: invalid type: string \"posnet\", expected struct "
              "FiscalConfig");
    // None of the three refused calls may have changed the saved settings.
    EXPECT_EQ(call("fiscal_config_get").second["host"], "10.0.0.7");
}

TEST_F(FiscalRoutes, TheStatusIsTheLiveOne) {
    auto first = call("fiscal_status");
    EXPECT_TRUE(first.first);
    EXPECT_EQ(first.second.dump(),
              R"({"failed_total":0,"last_error":null,"last_number":null,"last_trace":"","message":"Drukarka nie jest skonfigurowana.","printed_total":0,"socket":false,"state":"off","warnings":[]})");
    // Changed behind the command's back, so an answer built from a copy made at the first call
    // would still say false.
    change_fiscal_status(*app, [](FiscalStatus& s) { s.socket = true; });
    EXPECT_TRUE(call("fiscal_status").second["socket"].get<bool>());

    // Bytes from outside that are not UTF-8 (a printer's answer, say) cannot keep the answer
    // from the page; the status is answered on the window thread, where a throw ends the program.
    change_fiscal_status(*app, [](FiscalStatus& s) {
        s.message = "Nieczytelna odpowiedz: \xff";
        s.last_trace = "< \xfe\x41";
    });
    auto odd = call("fiscal_status");
    EXPECT_TRUE(odd.first);
    EXPECT_EQ(odd.second["message"], "Nieczytelna odpowiedz: \uFFFD");
    // Only the invalid byte 0xFE is replaced; the 0x41 after it is the letter A and stays.
    EXPECT_EQ(odd.second["last_trace"], "< \uFFFDA");
}

TEST_F(FiscalRoutes, ThePrinterCheckValidatesTheFormBeforeOpeningAnything) {
    // A port made only of spaces counts as empty.
    auto usb_without_port = call("fiscal_test_print", R"({"config":{"model":"posnet","port":"  "}})");
    EXPECT_FALSE(usb_without_port.first);
    EXPECT_EQ(usb_without_port.second, "Podaj port, do ktorego podlaczona jest drukarka.");
    // No time since a last print means that the refused check was not noted as printer activity.
    EXPECT_FALSE(printer_activity(system_clock().now()).since_last_print);
    // An empty config is accepted as a form with default values, so the complaint is about the
    // model "none" and not about a missing field.
    EXPECT_EQ(call("fiscal_test_print", R"({"config":{}})").second, "Wybierz model drukarki.");
    auto bad = call("fiscal_test_print", R"({"config":[1]})");
    EXPECT_EQ(bad.second,
              "invalid args `config` for command `fiscal_test_print`: invalid type: integer `1`, expected a string");

    FakeClock clock;
    // The simulator sits behind a pseudo-terminal, whose path is passed as the port, so the check
    // opens it like a real device.
    PosnetSim sim(SimTransport::Pty, &clock);
    auto checked = call("fiscal_test_print", R"({"config":{"model":"posnet","port":")" + sim.pty_path() + R"("}})");
    EXPECT_TRUE(checked.first) << checked.second;
    EXPECT_TRUE(checked.second.is_string());
    // The check uses the form it was given without saving it.
    EXPECT_FALSE(std::filesystem::exists(dir.path / "fiscal.json"));
}
