/*
 * Picks the ports worth showing and recognises fiscal printers among them by their USB texts. The
 * listing calls enumerate the ports afresh each time and pass them through shown_port_indexes, so
 * the port list and the printer list hide the same duplicates. Recognition lower-cases maker and
 * product with unicode_lower before searching them. The JSON functions only reshape the results.
 */
#include "fiscal/serial/serial_ports.h"

#include <locale.h>
#include <wctype.h>

#include <nlohmann/json.hpp>
#include <set>

#include "util/text.h"

namespace orlenta {

namespace {

// Encodes one code point in one to four bytes. U+0142 takes two: 0xC0 | 5 gives C5 and 0x80 | 2
// gives 82.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// The case tables of the C library's UTF-8 locale, which every glibc carries built in; made once
// and kept for the life of the process.
locale_t utf8_ctype() {
    static const locale_t loc = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

}  // namespace

std::string unicode_lower(std::string_view text) {
    const std::string valid = utf8_lossy(text);
    const locale_t loc = utf8_ctype();
    std::string out;
    out.reserve(valid.size());
    std::size_t i = 0;
    while (i < valid.size()) {
        const auto c = static_cast<unsigned char>(valid[i]);
        // The lead byte alone gives the length, which holds only because utf8_lossy has already
        // replaced malformed input. For C5 81 the length is 2, cp starts as 5 and becomes (5 << 6)
        // | 1 = 0x141.
        const std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        char32_t cp = len == 1 ? c : len == 2 ? c & 0x1F : len == 3 ? c & 0x0F : c & 0x07;
        for (std::size_t k = 1; k < len && i + k < valid.size(); ++k)
            cp = (cp << 6) | (static_cast<unsigned char>(valid[i + k]) & 0x3F);
        i += len;
        // The one letter whose full lower case is two code points: the simple mapping would turn
        // "İ" into a plain "i" and let it match where the full one does not.
        if (cp == 0x130) {
            out += "i\xCC\x87";
            continue;
        }
        // Without the locale only A to Z are lowered and other letters pass unchanged, which is
        // enough for the ASCII words searched for below.
        if (loc != static_cast<locale_t>(nullptr)) {
            cp = static_cast<char32_t>(::towlower_l(static_cast<wint_t>(cp), loc));
        } else if (cp >= 'A' && cp <= 'Z') {
            cp += 'a' - 'A';
        }
        append_utf8(out, cp);
    }
    return out;
}

std::vector<std::size_t> shown_port_indexes(const std::vector<SerialPortInfo>& ports) {
    static constexpr std::string_view kTty = "/dev/tty.";
    // The views point into the names in ports, which outlives the set.
    std::set<std::string_view> names;
    for (const auto& p : ports) names.insert(p.name);
    std::vector<std::size_t> shown;
    for (std::size_t i = 0; i < ports.size(); ++i) {
        const std::string& name = ports[i].name;
        // "/dev/tty.usb1" is skipped if "/dev/cu.usb1" is anywhere in the list, before or after
        // it, since the set was filled first.
        if (name.starts_with(kTty) && names.contains("/dev/cu." + name.substr(kTty.size()))) continue;
        shown.push_back(i);
    }
    return shown;
}

std::vector<DetectedPrinter> recognise_printers(const std::vector<SerialPortInfo>& ports) {
    std::vector<DetectedPrinter> found;
    for (std::size_t i : shown_port_indexes(ports)) {
        const SerialPortInfo& port = ports[i];
        if (port.kind != SerialPortInfo::Kind::Usb) continue;
        const std::string maker = unicode_lower(port.manufacturer.value_or(""));
        const std::string product = unicode_lower(port.product.value_or(""));
        // Posnet is tested first and ends the search, so a port whose texts name both makers is
        // reported once, as Posnet.
        if (contains(maker, "posnet") || contains(product, "posnet")) {
            found.push_back({port.name, "Posnet", "posnet"});
            continue;
        }
        std::string_view word;
        for (const auto& row : PRINTER_MODEL_PATTERNS) {
            // Table order decides, not the position in the text: a product naming both "omega" and
            // "mera" gives Mera.
            if (contains(product, row.pattern)) {
                word = row.word;
                break;
            }
        }
        const bool elzab = contains(maker, "elzab") || contains(product, "elzab");
        // The maker's name is enough by itself, while the vendor number needs a model word beside
        // it. Vendor 0x0483 with product "Sigma" gives "Elzab Sigma"; the same vendor with no
        // known word is left out.
        if (elzab || (port.vendor_id == ELZAB_BRIDGE_VENDOR_ID && !word.empty()))
            found.push_back({port.name, word.empty() ? "Elzab" : fill_placeholder("Elzab {}", word), "elzab"});
    }
    return found;
}

std::vector<std::string> list_serial_ports() {
    const auto ports = enumerate_serial_ports();
    if (!ports) return {};
    std::vector<std::string> names;
    for (std::size_t i : shown_port_indexes(*ports)) names.push_back((*ports)[i].name);
    return names;
}

std::vector<DetectedPrinter> detect_printers() {
    const auto ports = enumerate_serial_ports();
    if (!ports) return {};
    return recognise_printers(*ports);
}

// An ordered_json keeps the keys as inserted; the plain json type would sort them by name.
nlohmann::ordered_json detected_printer_json(const DetectedPrinter& p) {
    nlohmann::ordered_json j;
    j["port"] = p.port;
    j["model"] = p.model;
    j["label"] = p.label;
    return j;
}

nlohmann::ordered_json port_names_json(const std::vector<std::string>& names) {
    // Made an array explicitly, so that an empty list is written as [] and not as null.
    auto j = nlohmann::ordered_json::array();
    for (const auto& n : names) j.push_back(n);
    return j;
}

nlohmann::ordered_json detected_printers_json(const std::vector<DetectedPrinter>& printers) {
    auto j = nlohmann::ordered_json::array();
    for (const auto& p : printers) j.push_back(detected_printer_json(p));
    return j;
}

}  // namespace orlenta
