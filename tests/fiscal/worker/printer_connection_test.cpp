#include "fiscal/worker/printer_connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <gtest/gtest.h>

#include "fiscal/drivers/elzab_esc.h"
#include "fiscal/drivers/elzab_thermal.h"
#include "fiscal/serial/link_open.h"
#include "fiscal/drivers/posnet.h"
#include "support/as_nobody.h"
#include "support/fake_app.h"
#include "support/printers/elzab_sim.h"
#include "support/printers/posnet_sim.h"
#include "support/printers/thermal_sim.h"
#include "util/file_io.h"

using namespace orlenta;
using namespace orlenta::test;
using namespace std::chrono_literals;

namespace {

sockaddr_storage ipv4(const char* text, std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    ::inet_pton(AF_INET, text, &a.sin_addr);
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

sockaddr_storage ipv6(const char* text, std::uint16_t port) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    ::inet_pton(AF_INET6, text, &a.sin6_addr);
    sockaddr_storage s{};
    std::memcpy(&s, &a, sizeof a);
    return s;
}

std::string address_text(const sockaddr_storage& s) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (s.ss_family == AF_INET) {
        sockaddr_in a{};
        std::memcpy(&a, &s, sizeof a);
        ::inet_ntop(AF_INET, &a.sin_addr, buf, sizeof buf);
        return std::string(buf) + ":" + std::to_string(ntohs(a.sin_port));
    }
    sockaddr_in6 a{};
    std::memcpy(&a, &s, sizeof a);
    ::inet_ntop(AF_INET6, &a.sin6_addr, buf, sizeof buf);
    return std::string(buf);
}

// The system's opening, with the ports, the printers and the network under the test's control:
// a private address the test names stands for a simulator on loopback.
struct Scene {
    std::vector<std::string> ports;
    std::vector<RecognisedPrinter> printers;
    std::vector<std::string> resolved;  // the names asked for
    std::vector<sockaddr_storage> addresses;
    std::vector<std::string> attempts;
    std::vector<milliseconds> sleeps;
    int refuse_first = 0;  // connection attempts that fail before the printer answers
    bool await_input = false;  // hand the connection over only once the printer has sent something
    std::optional<sockaddr_storage> printer_at;
    sockaddr_storage simulator{};
    FakeClock clock;

    PrinterOpening io() {
        PrinterOpening io = system_printer_opening();
        io.list_serial_ports = [this] { return ports; };
        io.detect_printers = [this] { return printers; };
        io.resolve = [this](const std::string& host, std::uint16_t) -> Result<std::vector<sockaddr_storage>> {
            resolved.push_back(host);
            return addresses;
        };
        io.connect = [this](const sockaddr_storage& a, milliseconds timeout) -> Result<PrinterLink> {
            EXPECT_EQ(timeout, 3000ms);
            attempts.push_back(address_text(a));
            if (refuse_first > 0) {
                --refuse_first;
                return fail("Connection refused");
            }
            if (!printer_at || address_text(a) != address_text(*printer_at)) return fail("Connection timed out");
            auto link = connect_printer_tcp(simulator, 3s);
            if (link && await_input) {
                pollfd p{link->fd(), POLLIN, 0};
                EXPECT_EQ(::poll(&p, 1, 5000), 1) << "nothing came from the printer";
            }
            return link;
        };
        clock.on_sleep = [this](std::chrono::steady_clock::duration d) {
            sleeps.push_back(std::chrono::duration_cast<milliseconds>(d));
        };
        io.clock = &clock;
        return io;
    }
};

class PrinterConnection : public ::testing::Test {
protected:
    void SetUp() override { app.config_dir = dir.path; }

    FiscalConfig network(std::string host, std::string model = "posnet") {
        FiscalConfig c;
        c.model = std::move(model);
        c.connection = "network";
        c.host = std::move(host);
        c.tcp_port = 6001;
        return c;
    }
    FiscalConfig serial(std::string port, std::string model = "posnet") {
        FiscalConfig c;
        c.model = std::move(model);
        c.port = std::move(port);
        return c;
    }
    std::size_t changed_events() {
        std::size_t n = 0;
        for (const auto& e : app.events) n += e.first == "fiscal:changed";
        return n;
    }

    TempDir dir;
    FakeApp app;
    Scene scene;
};

std::vector<std::string> lines_of(const std::string& trace) {
    std::vector<std::string> out;
    std::size_t pos = 0;
    while (pos < trace.size()) {
        const std::size_t end = trace.find('\n', pos);
        out.push_back(trace.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
        if (end == std::string::npos) break;
        pos = end + 1;
    }
    return out;
}

}  // namespace

TEST_F(PrinterConnection, ModelNoneOpensNothingAndAnUnknownModelIsNamed) {
    auto none = open_printer(app, network("10.0.0.7", "none"), true, scene.io());
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, nullptr);
    EXPECT_EQ(open_printer(app, network("10.0.0.7", "Posnet"), true, scene.io()).error(), "Nieznany model drukarki: Posnet");
    EXPECT_TRUE(scene.resolved.empty());
    EXPECT_TRUE(scene.attempts.empty());
}

TEST_F(PrinterConnection, TcpRefusesEveryAddressOutsideThePrivateRangesBeforeConnecting) {
    const std::string outside = " prowadzi poza siec lokalna. Drukarka musi miec adres prywatny, np. 192.168.1.50.";
    // The system's resolver: loopback names and literals are refused as they are.
    auto io = scene.io();
    io.resolve = system_printer_opening().resolve;
    for (std::string host : {"127.0.0.1", "localhost", " 127.0.0.1 "})
        EXPECT_EQ(open_printer(app, network(host), false, io).error(), "Adres " + host + outside);
    EXPECT_EQ(open_printer(app, network("::1"), false, io).error(), "Adres ::1" + outside);

    // One private and one IPv6 address: refused, nothing tried.
    scene.addresses = {ipv4("192.168.1.50", 6001), ipv6("fd00::1", 6001)};
    EXPECT_EQ(open_printer(app, network("drukarka.lan"), false, scene.io()).error(), "Adres drukarka.lan" + outside);
    for (const char* a : {"8.8.8.8", "169.254.1.1", "172.32.0.1", "0.0.0.0"}) {
        scene.addresses = {ipv4("10.0.0.7", 6001), ipv4(a, 6001)};
        EXPECT_EQ(open_printer(app, network("drukarka.lan"), false, scene.io()).error(), "Adres drukarka.lan" + outside);
    }
    EXPECT_TRUE(scene.attempts.empty());

    scene.addresses = {};
    EXPECT_EQ(open_printer(app, network("pusta.lan"), false, scene.io()).error(), "Nie znam adresu pusta.lan.");
    io.resolve = [](const std::string&, std::uint16_t) -> Result<std::vector<sockaddr_storage>> {
        return fail("Name or service not known");
    };
    EXPECT_EQ(open_printer(app, network(" drukarka.lan"), false, io).error(),
              "Nie znam adresu  drukarka.lan: Name or service not known");
}

TEST_F(PrinterConnection, TcpSweepsTwiceOverTheAddressesAndQuotesTheHostAsGiven) {
    PosnetSim sim(SimTransport::Tcp, &scene.clock);
    scene.clock.set_peer(&sim);
    scene.simulator = sim.tcp_address();
    scene.addresses = {ipv4("10.0.0.7", 6001), ipv4("192.168.1.50", 6001)};

    // Nobody answers: both sweeps over both addresses, half a second apart.
    auto silent = open_printer(app, network("  drukarka.lan  "), false, scene.io());
    EXPECT_EQ(silent.error(),
              "Drukarka pod adresem   drukarka.lan   nie odpowiada. Jeśli zmieniła adres, użyj „Wyszukaj w sieci” w "
              "ustawieniach.");
    EXPECT_EQ(scene.resolved, std::vector<std::string>{"drukarka.lan"});
    EXPECT_EQ(scene.attempts, (std::vector<std::string>{"10.0.0.7:6001", "192.168.1.50:6001", "10.0.0.7:6001",
                                                        "192.168.1.50:6001"}));
    EXPECT_EQ(scene.sleeps, std::vector<milliseconds>{500ms});

    // The printer answers only in the second sweep, on the second address: no message.
    scene.attempts.clear();
    scene.sleeps.clear();
    scene.refuse_first = 2;
    scene.printer_at = ipv4("192.168.1.50", 6001);
    auto printer = open_printer(app, network("drukarka.lan"), false, scene.io());
    ASSERT_TRUE(printer) << printer.error();
    ASSERT_NE(dynamic_cast<PosnetDriver*>(printer->get()), nullptr);
    EXPECT_EQ(scene.attempts.size(), 4u);
    EXPECT_EQ(scene.sleeps.size(), 1u);
    auto status = (*printer)->status();
    EXPECT_TRUE(status) << status.error();
    EXPECT_TRUE(changed_events() == 0);
}

TEST_F(PrinterConnection, TheSerialPortIsTheListedOneOrTheOnlyRecognisedPrinterOfTheModel) {
    PosnetSim sim(SimTransport::Pty, &scene.clock);
    scene.clock.set_peer(&sim);
    const std::string moved = sim.pty_path();
    const std::string gone = (dir.path / "ttyUSB9").string();

    // The configured port is listed: it is opened even with a printer recognised elsewhere.
    scene.ports = {moved, "/dev/ttyS0"};
    scene.printers = {{"/dev/ttyS0", "posnet"}};
    auto listed = open_printer(app, serial(moved), true, scene.io());
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_TRUE((*listed)->status());
    listed->reset();

    // Not listed, one Posnet recognised on another port: opened there; a follower saves the port.
    ASSERT_TRUE(save_fiscal_config(app, serial(gone)));
    app.events.clear();
    scene.ports = {moved};
    scene.printers = {{"/dev/ttyACM0", "elzab"}, {moved, "posnet"}};
    auto test_print = open_printer(app, serial(gone), false, scene.io());
    ASSERT_TRUE(test_print) << test_print.error();
    test_print->reset();
    EXPECT_EQ(load_fiscal_config(app).port, gone);
    EXPECT_EQ(changed_events(), 0u);
    auto followed = open_printer(app, serial(gone), true, scene.io());
    ASSERT_TRUE(followed) << followed.error();
    EXPECT_TRUE((*followed)->status());
    followed->reset();
    EXPECT_EQ(fiscal_config_json(load_fiscal_config(app)), fiscal_config_json(serial(moved)));
    EXPECT_EQ(changed_events(), 1u);

    // An empty port follows the same way.
    auto empty = open_printer(app, serial(""), false, scene.io());
    ASSERT_TRUE(empty) << empty.error();
}

TEST_F(PrinterConnection, FollowingChangesOnlyThePortAndNotASettingSavedMeanwhile) {
    PosnetSim sim(SimTransport::Pty, &scene.clock);
    scene.clock.set_peer(&sim);
    const std::string gone = "/dev/ttyUSB7";
    scene.printers = {{sim.pty_path(), "posnet"}};

    FiscalConfig saved = serial(gone);
    saved.cashier = "Ewa";
    saved.baud = 19200;
    ASSERT_TRUE(save_fiscal_config(app, saved));
    // The pass read its settings before the cashier changed: the new cashier stays.
    FiscalConfig read_by_pass = saved;
    saved.cashier = "Anna";
    ASSERT_TRUE(save_fiscal_config(app, saved));
    ASSERT_TRUE(open_printer(app, read_by_pass, true, scene.io()));
    auto now = load_fiscal_config(app);
    EXPECT_EQ(now.port, sim.pty_path());
    EXPECT_EQ(now.cashier, "Anna");
    EXPECT_EQ(now.baud, 19200u);

    // The user picked a port in the meantime: it is left as picked.
    saved.port = "/dev/ttyUSB3";
    ASSERT_TRUE(save_fiscal_config(app, saved));
    ASSERT_TRUE(open_printer(app, read_by_pass, true, scene.io()));
    EXPECT_EQ(load_fiscal_config(app).port, "/dev/ttyUSB3");
}

TEST_F(PrinterConnection, SerialFailuresNameThePortThatWasOpened) {
    const std::string gone = (dir.path / "ttyUSB9").string();
    scene.printers = {{"/dev/a", "elzab"}, {"/dev/b", "elzab"}};  // two of the model: neither is chosen
    EXPECT_EQ(open_printer(app, serial(gone, "elzab"), true, scene.io()).error(),
              "Nie moge otworzyc portu " + gone + ": brak urzadzenia. Sprawdz kabel i numer portu.");
    EXPECT_EQ(changed_events(), 0u);

    const std::string plain = (dir.path / "plik").string();  // not a terminal device
    std::ofstream(plain) << "x";
    auto other = open_printer(app, serial(plain), false, scene.io());
    EXPECT_TRUE(other.error().starts_with("Nie moge otworzyc portu " + plain + ": ")) << other.error();
    EXPECT_EQ(*read_file_bounded(plain, 10), "x");
}

TEST_F(PrinterConnection, APortRefusedToThisUserAsksForTheGroupDialoutAPortOpensAgainAndAHeldPortNamesTheOtherProgram) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to open the port as another user";
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const std::string port = ::ptsname(master);
    scene.ports = {port};
    const auto open_as_nobody = [&] {
        return as_nobody([&] {
            auto printer = open_printer(app, serial(port), false, scene.io());
            return printer ? std::string("opened") : printer.error();
        });
    };

    // As the system sets a serial port up: the group dialout may use it, and this user is not
    // in that group.
    const group* dialout = ::getgrnam("dialout");
    ASSERT_EQ(::chown(port.c_str(), 0, dialout ? dialout->gr_gid : 20), 0);
    ASSERT_EQ(::chmod(port.c_str(), 0660), 0);
    EXPECT_EQ(open_as_nobody(), "Nie moge otworzyc portu " + port +
                                    ": Permission denied. Dodaj uzytkownika do grupy dialout (sudo usermod -aG "
                                    "dialout $USER) i zaloguj sie ponownie.");

    // Open to this user: every receipt opens the port again once the one before has closed it,
    // and the exclusive hold must not outlive the close (on a pseudo-terminal it would).
    ASSERT_EQ(::chmod(port.c_str(), 0666), 0);
    EXPECT_EQ(as_nobody([&] {
                  for (int i = 0; i < 3; ++i)
                      if (auto printer = open_printer(app, serial(port), false, scene.io()); !printer)
                          return printer.error();
                  return std::string("opened three times");
              }),
              "opened three times");

    // Another program holds it, opened exclusively as this program opens it.
    EXPECT_EQ(open_as_nobody(), "opened");
    auto held = open_serial_port(port, 9600);
    ASSERT_TRUE(held) << held.error().description;
    EXPECT_EQ(open_as_nobody(), "Nie moge otworzyc portu " + port +
                                    ": Device or resource busy. Port trzyma inny program (konfigurator drukarki, drugi "
                                    "integrator, terminal). Zamknij go i sprobuj jeszcze raz.");
    ::close(master);
}

TEST_F(PrinterConnection, AnElzabThatAcknowledgesTheProbeGetsTheEscDriver) {
    ElzabSim sim(SimTransport::Pty, &scene.clock);
    scene.clock.set_peer(&sim);
    scene.ports = {sim.pty_path()};
    auto printer = open_printer(app, serial(sim.pty_path(), "elzab"), false, scene.io());
    ASSERT_TRUE(printer) << printer.error();
    ASSERT_NE(dynamic_cast<ElzabEscDriver*>(printer->get()), nullptr);
    EXPECT_EQ(lines_of((*printer)->trace()), (std::vector<std::string>{"> 1B 54", "< 06"}));
    auto status = (*printer)->status();
    EXPECT_EQ(status.value_or(status.error()), "Drukarka odpowiada (protokol ELZAB) i jest gotowa.");
    EXPECT_TRUE(sim.errors().empty());
}

TEST_F(PrinterConnection, AnElzabThatRefusesOrIgnoresTheProbeGetsTheThermalDriverOnTheSameLink) {
    for (auto action : {SimFault::Action::Refuse, SimFault::Action::Silent}) {
        ElzabSim sim(SimTransport::Pty, &scene.clock);
        scene.clock.set_peer(&sim);
        sim.add_fault(action == SimFault::Action::Refuse ? SimFault::refuse("T", "") : SimFault::make("T", action));
        auto printer = open_printer(app, serial(sim.pty_path(), "elzab"), false, scene.io());
        ASSERT_TRUE(printer) << printer.error();
        ASSERT_NE(dynamic_cast<ElzabThermalDriver*>(printer->get()), nullptr);
        EXPECT_EQ((*printer)->trace(), "");
    }

    // A THERMAL printer on the network: the probe goes unanswered and the link stays usable.
    ThermalSim sim(SimTransport::Tcp, &scene.clock);
    scene.clock.set_peer(&sim);
    scene.simulator = sim.tcp_address();
    scene.addresses = {ipv4("10.0.0.7", 6001)};
    scene.printer_at = scene.addresses[0];
    auto printer = open_printer(app, network("10.0.0.7", "elzab"), false, scene.io());
    ASSERT_TRUE(printer) << printer.error();
    ASSERT_NE(dynamic_cast<ElzabThermalDriver*>(printer->get()), nullptr);
    auto status = (*printer)->status();
    EXPECT_TRUE(status) << status.error();
    EXPECT_NE((*printer)->trace(), "");
}

TEST_F(PrinterConnection, APosnetPrinterIsOpenedWithoutWhatItSentBefore) {
    // Replies that the printer sent after an earlier run stopped waiting for them: a refusal would
    // be taken as the answer to the first command, other replies would put every answer behind.
    const std::vector<std::string> stale = {posnet_reply("ERR", {{"ec", "2005"}}),
                                            posnet_reply("scnt", {{"bt", "77"}}) + posnet_reply("trend", {})};
    Payload p;
    p.lines = {Line{"A", "1", 1000, 1000, "23"}};
    p.totalGross = 1000;
    for (auto transport : {SimTransport::Pty, SimTransport::Tcp}) {
        for (const auto& bytes : stale) {
            SCOPED_TRACE(std::string(transport_name(transport)) + " " + posnet_trace_text(bytes));
            PosnetSim sim(transport, &scene.clock);
            scene.clock.set_peer(&sim);
            sim.send_unasked(bytes);
            FiscalConfig config = serial(sim.pty_path());
            scene.ports = {sim.pty_path()};
            if (transport == SimTransport::Tcp) {
                config = network("10.0.0.7");
                scene.simulator = sim.tcp_address();
                scene.addresses = {ipv4("10.0.0.7", 6001)};
                scene.printer_at = scene.addresses[0];
                scene.await_input = true;
            }
            auto printer = open_printer(app, config, false, scene.io());
            ASSERT_TRUE(printer) << printer.error();
            auto r = (*printer)->print_receipt(p, "Jan", false);
            ASSERT_TRUE(r) << r.error() << "\n" << (*printer)->trace();
            EXPECT_EQ(r->number, "101");
            // Dropped unread: the driver never saw them.
            EXPECT_EQ((*printer)->trace().find("ec2005"), std::string::npos) << (*printer)->trace();
            EXPECT_EQ((*printer)->trace().find("bt77"), std::string::npos) << (*printer)->trace();
            EXPECT_TRUE(sim.errors().empty()) << ::testing::PrintToString(sim.errors());
        }
    }
}

namespace {

// The NIP a Posnet receipt carries: in its footer, or as the buyer's field.
std::string nip_carried(const PosnetPrinted& printed) {
    if (!printed.footer_nip) return printed.nip;
    std::string digits;
    for (char c : printed.footer)
        if (c >= '0' && c <= '9') digits += c;
    return digits;
}

// The printer refuses the footer without the NIP that follows a receipt with the NIP in its footer.
SimFault footer_after_the_nip_refused() {
    SimFault f = SimFault::refuse("ftrcfg", "2055");
    f.skip = 1;
    return f;
}

}  // namespace

// With a blank cashier no footer goes out with a receipt, so a buyer's NIP that a printer keeps in
// its footer would reach the next customer. Printers swapped behind one address and one printer
// reached under two, each receipt through its own opening as the job loop's passes do: the NIP
// each receipt carries, read back from the printer that printed it, is its own buyer's or none,
// and what each costs in footer commands.
TEST_F(PrinterConnection, NoPosnetReceiptCarriesAnotherBuyersNipWhateverPathsAndPrintersWereSwapped) {
    const std::vector<std::string> hosts = {"10.0.0.7", "10.0.0.8"};
    const std::string A = "1234567890", B = "5260001246";
    struct Receipt {
        std::size_t path;     // the address in the settings
        std::size_t printer;  // the printer that answers there
        std::string nip;      // the buyer's; none for a plain receipt
        std::vector<SimFault> faults;
        long footers;  // the footer commands it costs
    };
    struct Case {
        std::string what;
        std::vector<Receipt> receipts;
    };
    // A receipt with the NIP in the footer costs two: the footer with it, and the one without it
    // on the same link after the receipt.
    const std::vector<Case> cases = {
        {"two printers behind one path", {{0, 0, A, {}, 2}, {0, 1, "", {}, 0}, {0, 0, "", {}, 0}, {0, 1, "", {}, 0}}},
        {"one printer behind two paths", {{0, 0, A, {}, 2}, {1, 0, "", {}, 0}, {1, 0, "", {}, 0}, {0, 0, "", {}, 0}}},
        {"two buyers on two printers behind one path",
         {{0, 0, A, {}, 2}, {0, 1, B, {}, 2}, {0, 0, "", {}, 0}, {0, 1, "", {}, 0}}},
        {"two buyers on one printer behind two paths", {{0, 0, A, {}, 2}, {1, 0, B, {}, 2}, {0, 0, "", {}, 0}}},
        // Left in the footer, the NIP stays on record: no answer tells which printer a link reaches,
        // so every receipt gets the footer without a NIP first.
        {"the NIP left in the footer, two printers behind one path",
         {{0, 0, A, {footer_after_the_nip_refused()}, 2}, {0, 1, "", {}, 1}, {0, 0, "", {}, 1}, {0, 1, B, {}, 3}}},
        {"the NIP left in the footer, one printer behind two paths",
         {{0, 0, A, {footer_after_the_nip_refused()}, 2}, {1, 0, "", {}, 1}, {0, 0, "", {}, 1}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(dir.path / "fiscal_footer.json");
        std::vector<std::unique_ptr<PosnetSim>> printers;
        for (int i = 0; i < 2; ++i) printers.push_back(std::make_unique<PosnetSim>(SimTransport::Tcp, &scene.clock));
        for (std::size_t i = 0; i < c.receipts.size(); ++i) {
            const Receipt& r = c.receipts[i];
            SCOPED_TRACE("receipt " + std::to_string(i + 1));
            PosnetSim& sim = *printers[r.printer];
            scene.clock.set_peer(&sim);
            scene.simulator = sim.tcp_address();
            scene.addresses = {ipv4(hosts[r.path].c_str(), 6001)};
            scene.printer_at = scene.addresses[0];
            // A printer that refuses the buyer's field: the NIP goes into the footer.
            if (!r.nip.empty()) sim.add_fault(SimFault::refuse("trnipset", "2031"));
            for (const auto& f : r.faults) sim.add_fault(f);
            auto printer = open_printer(app, network(hosts[r.path]), true, scene.io());
            ASSERT_TRUE(printer) << printer.error();
            Payload p;
            p.receiptNumber = "P/" + std::to_string(i + 1);
            p.lines = {Line{"A", "1", 1000, 1000, "23"}};
            p.totalGross = 1000;
            if (!r.nip.empty()) {
                p.buyerTaxId = r.nip;
                p.buyerTaxIdRequired = true;
            }
            const std::size_t sent = sim.commands().size();
            auto printed = (*printer)->print_receipt(p, "", false);
            ASSERT_TRUE(printed) << printed.error() << "\n" << (*printer)->trace();
            EXPECT_EQ(nip_carried(sim.printed().back()), r.nip);
            const auto names = sim.command_names();
            EXPECT_EQ(std::count(names.begin() + static_cast<std::ptrdiff_t>(sent), names.end(), "ftrcfg"), r.footers)
                << (*printer)->trace();
        }
        for (const auto& sim : printers) EXPECT_TRUE(sim->errors().empty()) << ::testing::PrintToString(sim->errors());
        scene.clock.set_peer(nullptr);
    }
}

// The record as the earlier version wrote it, naming an address no longer in use, is read: the
// footer is replaced before the receipt, and the file keeps its form.
TEST_F(PrinterConnection, TheFooterRecordOfTheEarlierVersionIsReadAndKeepsItsForm) {
    const auto record = dir.path / "fiscal_footer.json";
    ASSERT_TRUE(write_file_whole(record, "{\n  \"nip_footer\": [\n    \"tcp:10.0.0.9:6001\"\n  ]\n}", 0600));
    PosnetSim sim(SimTransport::Tcp, &scene.clock);
    scene.clock.set_peer(&sim);
    sim.set_footer("1234567890", true);
    scene.simulator = sim.tcp_address();
    scene.addresses = {ipv4("10.0.0.7", 6001)};
    scene.printer_at = scene.addresses[0];
    Payload p;
    p.receiptNumber = "P/1";
    p.lines = {Line{"A", "1", 1000, 1000, "23"}};
    p.totalGross = 1000;
    auto printer = open_printer(app, network("10.0.0.7"), true, scene.io());
    ASSERT_TRUE(printer) << printer.error();
    ASSERT_TRUE((*printer)->print_receipt(p, "", false));
    const auto names = sim.command_names();
    EXPECT_EQ(std::count(names.begin(), std::find(names.begin(), names.end(), "trinit"), "ftrcfg"), 1);
    EXPECT_EQ(nip_carried(sim.printed().back()), "");

    // A NIP left in the footer under this address joins it on record.
    sim.add_fault(SimFault::refuse("trnipset", "2031"));
    sim.add_fault(footer_after_the_nip_refused());
    p.buyerTaxId = "5260001246";
    p.buyerTaxIdRequired = true;
    ASSERT_TRUE((*printer)->print_receipt(p, "", false));
    EXPECT_EQ(read_file_bounded(record, 1 << 16).value_or(""),
              "{\n  \"nip_footer\": [\n    \"tcp:10.0.0.9:6001\",\n    \"tcp:10.0.0.7:6001\"\n  ]\n}");
    EXPECT_TRUE(sim.errors().empty()) << ::testing::PrintToString(sim.errors());
}
