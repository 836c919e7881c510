#include "fiscal/worker/fiscal_config.h"

#include <sys/stat.h>

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

#include "commands/fiscal_settings.h"
#include "fiscal/worker/fiscal_state.h"
#include "support/fake_app.h"
#include "support/json_input.h"
#include "util/file_io.h"
#include "util/text.h"

using namespace orlenta;
using orlenta::test::doc;
using orlenta::test::FakeApp;
using orlenta::test::TempDir;
using namespace std::chrono_literals;

namespace {

class FiscalSettings : public ::testing::Test {
protected:
    void SetUp() override {
        reset_fiscal_state();
        app.config_dir = dir.path / "conf";
    }
    void TearDown() override { reset_fiscal_state(); }

    std::filesystem::path file() const { return app.config_dir / "fiscal.json"; }
    void write(std::string_view text) {
        std::filesystem::create_directories(app.config_dir);
        std::ofstream(file(), std::ios::binary) << text;
    }
    std::string content() const { return *read_file_bounded(file(), 1 << 20); }
    std::size_t changed_events() {
        std::size_t n = 0;
        for (const auto& [name, payload] : app.events)
            if (name == "fiscal:changed") {
                EXPECT_TRUE(payload.is_null());
                ++n;
            }
        return n;
    }

    TempDir dir;
    FakeApp app;
};

FiscalConfig usb(std::string port, std::uint32_t baud = 9600) {
    FiscalConfig c;
    c.model = "posnet";
    c.port = std::move(port);
    c.baud = baud;
    return c;
}

FiscalConfig network(std::string host, std::uint16_t tcp_port = 6001) {
    FiscalConfig c;
    c.model = "elzab";
    c.connection = "network";
    c.host = std::move(host);
    c.tcp_port = tcp_port;
    return c;
}

const std::string ADDRESS_TEXT =
    "Podaj adres IP drukarki w sieci lokalnej, np. 192.168.1.50 (adresy zaczynające się od 10., 172.16 do 172.31 "
    "albo 192.168.).";

}  // namespace

TEST_F(FiscalSettings, AMissingFileReadsAsTheDefaultsAndCreatesOnlyTheFolder) {
    EXPECT_EQ(fiscal_config_get(app).dump(),
              R"({"model":"none","connection":"usb","port":"","host":"","tcp_port":0,"baud":9600,"cashier":"","print_buyer":false})");
    EXPECT_TRUE(std::filesystem::is_directory(app.config_dir));
    EXPECT_FALSE(std::filesystem::exists(file()));

    FakeApp no_folder;  // the shell cannot name its folder
    EXPECT_EQ(fiscal_config_path(no_folder).error(), "Brak katalogu konfiguracji: no folder");
    EXPECT_EQ(load_fiscal_config(no_folder).model, "none");
    EXPECT_EQ(save_fiscal_config(no_folder, usb("COM3")).error(), "Brak katalogu konfiguracji: no folder");

    FakeApp blocked;  // a file where the folder should be
    write("x");
    blocked.config_dir = file() / "sub";
    EXPECT_TRUE(fiscal_config_path(blocked).error().starts_with("Nie moge utworzyc " + blocked.config_dir.string() + ": "));
}

TEST_F(FiscalSettings, ReadingTakesDefaultsForMissingKeysAndNormalisesUnknownValues) {
    write(R"({"port":"COM3","model":"posnet","extra":[1,2]})");
    auto c = load_fiscal_config(app);
    EXPECT_EQ(fiscal_config_json(c).dump(),
              R"({"model":"posnet","connection":"usb","port":"COM3","host":"","tcp_port":0,"baud":9600,"cashier":"","print_buyer":false})");

    write(R"({"model":"Posnet","connection":"lan","tcp_port":9100,"baud":5})");
    c = load_fiscal_config(app);
    EXPECT_EQ(c.model, "none");
    EXPECT_EQ(c.connection, "usb");
    EXPECT_EQ(c.tcp_port, 9100);  // kept as read, refused only when saving
    EXPECT_EQ(c.baud, 5u);
    write(R"({"model":"thermal"})");
    EXPECT_EQ(load_fiscal_config(app).model, "none");

    write(R"(["elzab","network","","10.0.0.7",6001])");
    c = load_fiscal_config(app);
    EXPECT_EQ(c.model, "elzab");
    EXPECT_EQ(c.tcp_port, 6001);
}

TEST_F(FiscalSettings, AFileWithAnyFaultReadsAsTheDefaultsAsAWhole) {
    for (std::string text : {
             R"({"model":"posnet","tcp_port":70000})",
             R"({"model":"posnet","baud":"9600"})",
             R"({"model":"posnet","port":null})",
             R"({"model":"posnet","baud":9600.0})",
             R"({"model":"posnet","model":"elzab"})",
             R"({"model":"posnet"} x)",
             "\xEF\xBB\xBF{\"model\":\"posnet\"}",
             "{\"model\":\"posnet\",\"cashier\":\"\xFF\"}",
             R"({"model":"posnet")",
             R"(["posnet","usb","","",0,9600,"",false,1])",
             "",
         }) {
        write(text);
        EXPECT_EQ(load_fiscal_config(app).model, "none") << text;
    }
}

TEST_F(FiscalSettings, ValidationGivesTheFirstFault) {
    struct Case {
        FiscalConfig config;
        std::string error;  // empty: valid
    };
    auto with = [](FiscalConfig c, auto edit) {
        edit(c);
        return c;
    };
    std::vector<Case> cases = {
        {with(FiscalConfig{}, [](FiscalConfig& c) { c.model = "x"; c.connection = "y"; }), "Nieznany model drukarki: x"},
        {with(FiscalConfig{}, [](FiscalConfig& c) { c.connection = "lan"; }), "Nieznany sposob polaczenia: lan"},
        {with(FiscalConfig{}, [](FiscalConfig& c) { c.baud = 0; c.host = "8.8.8.8"; }), ""},
        {usb("   "), "Podaj port, do ktorego podlaczona jest drukarka."},
        {usb("COM3", 1199), "Predkosc portu poza zakresem."},
        {usb("COM3", 921601), "Predkosc portu poza zakresem."},
        {usb("COM3", 1200), ""},
        {usb("COM3", 921600), ""},
        {network("10.0.0.7", 0), "Podaj port TCP drukarki (liczba od 1 do 65535) z jej menu."},
        {network("10.0.0.7", 9100),
         "Port 9100 należy zwykle do drukarek biurowych albo innych usług. Sprawdź port TCP w menu drukarki fiskalnej."},
        {network("10.0.0.7", 6001), ""},
    };
    const std::string l63(63, 'a');
    const std::string host253 = l63 + "." + l63 + "." + l63 + "." + std::string(61, 'b');
    const std::string host254 = host253 + "b";
    for (std::string host : {std::string("192.168.1.50"), std::string("10.0.0.7"), std::string("172.31.255.254"),
                             std::string("172.16.0.0"), std::string("drukarka-1.lan"), std::string("  192.168.1.50  "),
                             std::string("a"), l63 + ".lan", std::string("\u00a010.1.2.3\u3000"), host253})
        cases.push_back({network(host), ""});
    for (std::string host : {"172.32.0.1", "8.8.8.8", "127.0.0.1", "169.254.1.1", "192.168.1", "192.168.001.050",
                             "192.168.1.256", "1.2.3.4.5", "-drukarka.lan", "drukarka-.lan", "a..lan", "drukarka.lan.",
                             "druk_arka.lan", "drukärka.lan", "", "   ", "1234"})
        cases.push_back({network(host), ADDRESS_TEXT});
    cases.push_back({network(std::string(64, 'a') + ".lan"), ADDRESS_TEXT});
    cases.push_back({network(host254), ADDRESS_TEXT});

    for (const auto& c : cases) {
        auto v = validate_fiscal_config(c.config);
        EXPECT_EQ(v ? "" : v.error(), c.error) << c.config.host << " " << c.config.port;
    }
}

TEST_F(FiscalSettings, WhatIsSavedLoadsAsSavedAndWhatWouldNotIsRefused) {
    struct Case {
        FiscalConfig config;
        std::string error;  // empty: saved, and loads back as saved
    };
    auto with = [](FiscalConfig c, auto edit) {
        edit(c);
        return c;
    };
    const auto nul = std::string(1, '\0');
    const auto control = [](const char* field) { return std::string("Pole „") + field + "” zawiera znaki sterujące; usuń je."; };
    const std::string cashier_text = "Kasjer może mieć najwyżej 32 znaki: dłuższego podpisu drukarka nie wydrukuje.";
    std::string polish32;
    for (int i = 0; i < 32; ++i) polish32 += "ż";  // 32 characters, 64 bytes
    const std::vector<Case> cases = {
        {with(usb("COM3"), [&](FiscalConfig& c) { c.cashier = polish32; }), ""},
        {with(usb("COM3"), [&](FiscalConfig& c) { c.cashier = polish32 + "a"; }), cashier_text},
        {with(usb("COM3"), [](FiscalConfig& c) { c.cashier = std::string(66000, 'a'); }), cashier_text},
        // Saved with the printer off as well: it is kept for when the printer is chosen again.
        {with(FiscalConfig{}, [](FiscalConfig& c) { c.cashier = std::string(66000, 'a'); }), cashier_text},
        {with(usb("COM3"), [](FiscalConfig& c) { c.cashier = "Anna\tK"; }), control("Kasjer")},
        {with(usb("COM3"), [](FiscalConfig& c) { c.cashier = "Anna\u0085"; }), control("Kasjer")},
        {with(usb("COM3"), [](FiscalConfig& c) { c.cashier = "Anna\x7f"; }), control("Kasjer")},
        {usb("/dev/ttyUSB0" + nul + "x"), control("Port")},
        {with(FiscalConfig{}, [&](FiscalConfig& c) { c.port = "COM3" + nul; }), control("Port")},
        {usb("/dev/" + std::string(4090, 'p')), ""},
        {usb("/dev/" + std::string(4091, 'p')), "Nazwa portu jest za długa."},
        {network("10.0.0.7" + nul + ".evil.example"), control("Adres IP")},
        {with(usb("COM3"), [&](FiscalConfig& c) { c.host = "10.0.0.7" + nul; }), control("Adres IP")},
        {with(usb("COM3"), [](FiscalConfig& c) { c.host = " 10.0.0.7\n"; }), ""},  // white space around: trimmed
        {with(usb("COM3"), [](FiscalConfig& c) { c.host = std::string(253, 'h'); }), ""},
        {with(usb("COM3"), [](FiscalConfig& c) { c.host = std::string(254, 'h'); }), ADDRESS_TEXT},
        {with(FiscalConfig{}, [](FiscalConfig& c) { c.host = std::string(70000, 'h'); }), ADDRESS_TEXT},
    };
    for (const auto& c : cases) {
        const std::string what = cut_text(fiscal_config_json(c.config).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), 120);
        ASSERT_TRUE(save_fiscal_config(app, usb("COM9")));
        const std::string before = content();
        auto saved = fiscal_config_set(app, c.config);
        if (!c.error.empty()) {
            EXPECT_EQ(saved ? "saved" : saved.error(), c.error) << what;
            EXPECT_EQ(content(), before) << what;
            continue;
        }
        ASSERT_TRUE(saved) << saved.error() << " " << what;
        FiscalConfig stored = c.config;
        stored.host = std::string(trim_unicode(stored.host));
        EXPECT_EQ(fiscal_config_json(load_fiscal_config(app)), fiscal_config_json(stored)) << what;
    }
}

TEST_F(FiscalSettings, SetSavesTrimmedHostAnswersTheFormAndWakesTheJobLoop) {
    FakeApp& a = app;
    FiscalConfig form = network("  192.168.1.50  ");
    form.cashier = " Anna ";
    form.print_buyer = true;
    auto answer = fiscal_config_set(a, form);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ((*answer)["host"], "  192.168.1.50  ");
    EXPECT_EQ(content(),
              "{\n  \"model\": \"elzab\",\n  \"connection\": \"network\",\n  \"port\": \"\",\n  \"host\": \"192.168.1.50\",\n"
              "  \"tcp_port\": 6001,\n  \"baud\": 9600,\n  \"cashier\": \" Anna \",\n  \"print_buyer\": true\n}");
    EXPECT_EQ(changed_events(), 1u);
    // The wake stays in the flag for the next wait of the job loop.
    EXPECT_TRUE(wait_for_jobs(0ms));
    EXPECT_EQ(fiscal_config_json(load_fiscal_config(a)).dump(),
              R"({"model":"elzab","connection":"network","port":"","host":"192.168.1.50","tcp_port":6001,"baud":9600,"cashier":" Anna ","print_buyer":true})");
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    // Model "none" is saved with anything else as it stands, only the host trimmed.
    FiscalConfig off;
    off.host = " 8.8.8.8 ";
    off.baud = 0;
    ASSERT_TRUE(fiscal_config_set(a, off));
    EXPECT_EQ(load_fiscal_config(a).host, "8.8.8.8");
    EXPECT_EQ(load_fiscal_config(a).baud, 0u);
}

TEST_F(FiscalSettings, AFailedSaveLeavesTheFileSendsNothingAndDoesNotWake) {
    ASSERT_TRUE(save_fiscal_config(app, usb("/dev/ttyUSB0")));
    const std::string before = content();
    app.events.clear();
    EXPECT_EQ(fiscal_config_set(app, usb("COM3", 5)).error(), "Predkosc portu poza zakresem.");
    EXPECT_EQ(content(), before);

    // The folder refuses new files: the write fails with its path and cause.
    if (::geteuid() != 0) {
        std::filesystem::permissions(app.config_dir, std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
        auto failed = fiscal_config_set(app, usb("COM4"));
        std::filesystem::permissions(app.config_dir, std::filesystem::perms::owner_all);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().starts_with("Nie moge zapisac " + file().string() + ": ")) << failed.error();
    }
    FakeApp blocked;
    blocked.config_dir = dir.path / "blocked";
    std::filesystem::create_directories(blocked.config_dir / "fiscal.json" / "dir");  // a folder at the file's name
    auto failed = save_fiscal_config(blocked, usb("COM4"));
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with("Nie moge zapisac " + (blocked.config_dir / "fiscal.json").string() + ": "))
        << failed.error();
    EXPECT_TRUE(blocked.events.empty());

    EXPECT_EQ(content(), before);
    EXPECT_EQ(changed_events(), 0u);
    EXPECT_FALSE(wait_for_jobs(0ms));
}

TEST_F(FiscalSettings, ALinkPlantedAtTheFileIsReplacedNotWrittenThrough) {
    std::filesystem::create_directories(app.config_dir);
    const auto victim = dir.path / "victim";
    std::ofstream(victim) << "keep";
    std::filesystem::create_symlink(victim, file());
    EXPECT_EQ(load_fiscal_config(app).model, "none");
    ASSERT_TRUE(save_fiscal_config(app, usb("COM3")));
    EXPECT_EQ(*read_file_bounded(victim, 100), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(file()));
    EXPECT_EQ(load_fiscal_config(app).port, "COM3");
}

TEST_F(FiscalSettings, AChangeEditsTheFileAsItStandsAndWritersDoNotUndoEachOther) {
    ASSERT_TRUE(save_fiscal_config(app, usb("COM3")));
    // Many writers at once, each changing one field of what is saved: every change survives.
    std::vector<std::thread> writers;
    for (int i = 0; i < 8; ++i)
        writers.emplace_back([this, i] {
            ASSERT_TRUE(change_fiscal_config(app, [i](FiscalConfig& c) {
                c.cashier += static_cast<char>('a' + i);
                return true;
            }));
        });
    for (auto& t : writers) t.join();
    auto c = load_fiscal_config(app);
    EXPECT_EQ(c.cashier.size(), 8u);
    EXPECT_EQ(c.port, "COM3");

    app.events.clear();
    ASSERT_TRUE(change_fiscal_config(app, [](FiscalConfig&) { return false; }));
    EXPECT_EQ(changed_events(), 0u);
    EXPECT_EQ(change_fiscal_config(app, [](FiscalConfig& c) { c.baud = 1; return true; }).error(),
              "Predkosc portu poza zakresem.");
    EXPECT_EQ(load_fiscal_config(app).baud, 9600u);
}

TEST(FiscalConfigReader, EveryKeyHasADefault) {
    auto c = read_fiscal_config(doc(R"({"model":"posnet","tcp_port":6001,"unknown":true})"));
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->model, "posnet");
    EXPECT_EQ(c->connection, "usb");
    EXPECT_EQ(c->baud, 9600u);
    EXPECT_EQ(c->tcp_port, 6001);
    EXPECT_EQ(fiscal_config_json(*c).dump(),
              R"({"model":"posnet","connection":"usb","port":"","host":"","tcp_port":6001,"baud":9600,"cashier":"","print_buyer":false})");
    EXPECT_TRUE(read_fiscal_config(doc("[]")));
    EXPECT_EQ(read_fiscal_config(doc(R"({"cashier":null})")).error(), "invalid type: null, expected a string");
    EXPECT_EQ(read_fiscal_config(doc("1")).error(), "invalid type: integer `1`, expected struct FiscalConfig");
}
