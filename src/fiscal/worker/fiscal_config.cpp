/*
 * Reads, checks and saves the printer settings. Loading goes from the bounded file text through
 * fiscal_config_from_text and read_fiscal_config to normalised, and falls back to the defaults
 * when a step fails. Both ways of saving take fiscal_file_lock and end in save_unlocked, which
 * validates, trims the host, writes the file and only then announces the change.
 * load_fiscal_config takes no lock, which is what lets change_fiscal_config call it while holding
 * that lock.
 */
#include "fiscal/worker/fiscal_config.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <span>

#include "fiscal/network/private_network.h"
#include "util/file_io.h"
#include "util/json_read.h"
#include "util/text.h"

namespace orlenta {

FiscalConfig default_fiscal_config() { return FiscalConfig{}; }

Result<FiscalConfig> read_fiscal_config(const JsonValue& v) {
    using jr::field;
    // The order is part of the format, as settings given as an array are read by position: a new
    // field belongs at the end. The names must match those fiscal_config_json writes; since each
    // field is optional, a mismatch would raise no error and leave the default.
    static const std::vector<jr::Field<FiscalConfig>> fields = {
        field("model", &FiscalConfig::model, jr::text, false),
        field("connection", &FiscalConfig::connection, jr::text, false),
        field("port", &FiscalConfig::port, jr::text, false),
        field("host", &FiscalConfig::host, jr::text, false),
        field("tcp_port", &FiscalConfig::tcp_port, jr::u16, false),
        field("baud", &FiscalConfig::baud, jr::u32, false),
        field("cashier", &FiscalConfig::cashier, jr::text, false),
        field("print_buyer", &FiscalConfig::print_buyer, jr::boolean, false),
    };
    return jr::record<FiscalConfig>(v, "FiscalConfig", fields, 0);
}

nlohmann::ordered_json fiscal_config_json(const FiscalConfig& c) {
    return nlohmann::ordered_json{{"model", c.model},     {"connection", c.connection}, {"port", c.port},
                                  {"host", c.host},       {"tcp_port", c.tcp_port},     {"baud", c.baud},
                                  {"cashier", c.cashier}, {"print_buyer", c.print_buyer}};
}

std::string fiscal_config_text(const FiscalConfig& c) {
    // By default dump throws on bytes that are not UTF-8, which the text fields may hold; with
    // replace they are written as the replacement character and the save goes on.
    return fiscal_config_json(c).dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Result<FiscalConfig> fiscal_config_from_text(std::string_view text) {
    // The JSON parser would skip a byte-order mark; the file format has none.
    if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark");
    auto doc = parse_json(text);
    if (!doc) return fail(doc.error());
    return read_fiscal_config(*doc);
}

Result<std::filesystem::path> fiscal_config_path(AppHandle& app) {
    auto dir = app.app_config_dir();
    if (!dir) return fail("Brak katalogu konfiguracji: " + dir.error());
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    // A folder that already exists is no error: create_directories then answers false with `ec`
    // clear, so only `ec` is tested.
    if (ec) return fail("Nie moge utworzyc " + dir->string() + ": " + os_error_text(ec));
    return *dir / "fiscal.json";
}

namespace {

// Far above any real settings file; a larger one reads as unreadable.
constexpr std::size_t FISCAL_FILE_LIMIT = 64 * 1024;

// The longest path the system opens, the longest host name, and as much of a cashier as the
// printer prints in its footer.
constexpr std::size_t PORT_MAX_BYTES = 4095;
constexpr std::size_t HOST_MAX_BYTES = 253;
constexpr std::size_t CASHIER_MAX_CHARS = 32;

constexpr std::string_view HOST_TEXT =
    "Podaj adres IP drukarki w sieci lokalnej, np. 192.168.1.50 (adresy zaczynające się od 10., 172.16 do 172.31 "
    "albo 192.168.).";

// normalised and validate_fiscal_config both go by these lists. The fallbacks "none" and "usb"
// must stay in them, or settings mended on loading would be refused on saving.
constexpr std::array<std::string_view, 3> MODELS{"none", "posnet", "elzab"};
constexpr std::array<std::string_view, 2> CONNECTIONS{"usb", "network"};

bool one_of(std::string_view value, std::span<const std::string_view> accepted) {
    return std::find(accepted.begin(), accepted.end(), value) != accepted.end();
}

// Serialises the writers of fiscal.json: the window thread saves the form while the job thread
// may follow a moved printer.
std::mutex& fiscal_file_lock() {
    static std::mutex m;
    return m;
}

// Four decimal numbers from 0 to 255 without leading zeros, joined by dots.
std::optional<std::array<int, 4>> dotted_ipv4(std::string_view s) {
    std::array<int, 4> parts{};
    std::size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0) {
            if (pos >= s.size() || s[pos] != '.') return std::nullopt;
            ++pos;
        }
        const std::size_t start = pos;
        int value = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9' && pos - start < 3) value = value * 10 + (s[pos++] - '0');
        const std::size_t len = pos - start;
        // Refuses an empty part, a leading zero ("01") and a value over 255. Three digits are read
        // at most, so `value` stays below 1000; the fourth digit of "1234" is then met where a dot
        // or the end must be.
        if (len == 0 || (len > 1 && s[start] == '0') || value > 255) return std::nullopt;
        parts[static_cast<std::size_t>(i)] = value;
    }
    if (pos != s.size()) return std::nullopt;
    return parts;
}

bool valid_host_label(std::string_view label) {
    // The limits of a DNS label: 1 to 63 characters, with no hyphen at either end. The empty case
    // must come first, as front and back need a character.
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    for (char ch : label) {
        const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '-';
        if (!ok) return false;
    }
    return true;
}

bool valid_printer_host(std::string_view raw) {
    const std::string_view host = trim_unicode(raw);
    if (host.empty() || host.size() > HOST_MAX_BYTES) return false;
    // The first two numbers are enough to tell the private ranges that HOST_TEXT names: 172.16 to
    // 172.31 needs both, 10. only the first.
    if (auto ip = dotted_ipv4(host)) return is_private_ipv4((*ip)[0], (*ip)[1]);
    if (host.find_first_not_of("0123456789.") == std::string_view::npos) return false;
    std::size_t start = 0;
    while (true) {
        const std::size_t dot = host.find('.', start);
        // An empty label is refused, so "a..b" and a name ending in a dot both fail. `start` moves
        // past a dot each time round, so the loop ends at the last label.
        if (!valid_host_label(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start)))
            return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

// A C0 or C1 control character, or DEL: nothing a printer prints or a port name holds, and a NUL
// would cut the text short where it is used.
bool has_control_character(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, a byte such as 0xC2 is negative and would pass for a control
        // character below 0x20; the cast prevents that.
        const auto c = static_cast<unsigned char>(s[i]);
        if (c < 0x20 || c == 0x7F) return true;
        // In UTF-8 the C1 controls are the byte 0xC2 followed by 0x80 to 0x9F. The bytes C2 85 are
        // refused, while C2 A0 (a no-break space) and C3 B3 (the letter ó) pass.
        if (c == 0xC2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(s[i + 1]) <= 0x9F)
            return true;  // U+0080 to U+009F
    }
    return false;
}

// The texts are saved whatever the model, and what is saved must load again and be usable: no
// control characters, and no more than a printer prints, the system opens or an address holds.
// The limits keep the file far below what its reader takes.
Status validate_texts(const FiscalConfig& c) {
    // Checked in its trimmed form because that is what save_unlocked writes: spaces around an
    // address neither count towards the limit nor cause a refusal.
    const std::string_view host = trim_unicode(c.host);
    for (const auto& [label, text] : {std::pair{"Port", std::string_view(c.port)}, std::pair{"Adres IP", host},
                                      std::pair{"Kasjer", std::string_view(c.cashier)}})
        if (has_control_character(text))
            return fail(std::string("Pole „") + label + "” zawiera znaki sterujące; usuń je.");
    if (c.port.size() > PORT_MAX_BYTES) return fail("Nazwa portu jest za długa.");
    if (host.size() > HOST_MAX_BYTES) return fail(std::string(HOST_TEXT));
    if (cut_text(c.cashier, CASHIER_MAX_CHARS) != c.cashier)
        return fail("Kasjer może mieć najwyżej 32 znaki: dłuższego podpisu drukarka nie wydrukuje.");
    return {};
}

// Mends only the two fields with a fixed list of values; the others stay as read, so loaded
// settings may still fail validate_fiscal_config.
FiscalConfig normalised(FiscalConfig c) {
    if (!one_of(c.model, MODELS)) c.model = "none";
    if (!one_of(c.connection, CONNECTIONS)) c.connection = "usb";
    return c;
}

// The caller must hold fiscal_file_lock. The mutex is not recursive, so this function does not
// take it, and a listener that runs within emit must not save settings itself.
Status save_unlocked(AppHandle& app, const FiscalConfig& c) {
    if (auto valid = validate_fiscal_config(c); !valid) return valid;
    FiscalConfig stored = c;
    stored.host = std::string(trim_unicode(c.host));
    auto path = fiscal_config_path(app);
    if (!path) return fail(path.error());
    if (auto w = write_file_whole(*path, fiscal_config_text(stored), 0600); !w)
        return fail("Nie moge zapisac " + path->string() + ": " + w.error());
    // Sent only after the file is written, so whoever loads the settings on this event finds the
    // new ones.
    app.emit("fiscal:changed", nullptr);
    return {};
}

}  // namespace

FiscalConfig load_fiscal_config(AppHandle& app) {
    auto path = fiscal_config_path(app);
    if (!path) return default_fiscal_config();
    auto text = read_file_bounded(*path, FISCAL_FILE_LIMIT);
    if (!text) return default_fiscal_config();
    auto config = fiscal_config_from_text(*text);
    if (!config) return default_fiscal_config();
    return normalised(std::move(*config));
}

Status validate_fiscal_config(const FiscalConfig& c) {
    if (!one_of(c.model, MODELS)) return fail("Nieznany model drukarki: " + c.model);
    if (!one_of(c.connection, CONNECTIONS)) return fail("Nieznany sposob polaczenia: " + c.connection);
    if (auto texts = validate_texts(c); !texts) return texts;
    // With no printer chosen the connection need not be complete: an empty port or host may be
    // saved. The texts were checked before this because they are stored all the same.
    if (c.model == "none") return {};
    // Only the chosen connection is checked. A network printer may be saved with an empty port
    // name, and a USB one with no host and TCP port 0.
    if (c.connection == "network") {
        if (!valid_printer_host(c.host)) return fail(std::string(HOST_TEXT));
        // Zero is the default and means no port was given, so it gets its own message before the
        // list of refused ports is searched.
        if (c.tcp_port == 0) return fail("Podaj port TCP drukarki (liczba od 1 do 65535) z jej menu.");
        if (std::find(REFUSED_TCP_PORTS.begin(), REFUSED_TCP_PORTS.end(), c.tcp_port) != REFUSED_TCP_PORTS.end())
            return fail("Port " + std::to_string(c.tcp_port) +
                        " należy zwykle do drukarek biurowych albo innych usług. Sprawdź port TCP w menu drukarki "
                        "fiskalnej.");
        return {};
    }
    if (trim_unicode(c.port).empty()) return fail("Podaj port, do ktorego podlaczona jest drukarka.");
    // Both ends are accepted: 1200 and 921600 pass, 1199 does not.
    if (c.baud < 1200 || c.baud > 921600) return fail("Predkosc portu poza zakresem.");
    return {};
}

Status save_fiscal_config(AppHandle& app, const FiscalConfig& c) {
    std::lock_guard lock(fiscal_file_lock());
    return save_unlocked(app, c);
}

Status change_fiscal_config(AppHandle& app, const std::function<bool(FiscalConfig&)>& change) {
    // Held from the load to the write, so that no other save falls between them. `change` runs
    // under it and must not call save_fiscal_config or change_fiscal_config, which would lock the
    // same mutex again.
    std::lock_guard lock(fiscal_file_lock());
    FiscalConfig c = load_fiscal_config(app);
    if (!change(c)) return {};
    // The whole of the settings is validated, not just what was edited: a new cashier is refused
    // if the loaded settings name a USB printer with no port. The file then stays as it was.
    return save_unlocked(app, c);
}

}  // namespace orlenta
