/*
 * Assembles the program's context from data built into it: the JSON configuration, the page table,
 * the icon and two scripts. Building parses the configuration once and copies out typed values, so
 * a missing key or a wrong type throws at start-up rather than surfacing later. Page files stay
 * compressed and are unpacked on request, after a hash lookup in the table.
 */
#include "host/app_context.h"

#include <regex>
#include <stdexcept>

#include "host/asset_hash.h"
#include "util/brotli.h"
#include "util/png.h"
#include "util/version.h"

namespace orlenta {

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    // The mask replaces a modulo and reaches every slot only when the slot count is a power of
    // two: with 8 slots, the hash's low three bits choose.
    const std::int16_t idx = slots[asset_hash(seed, key) & (slots.size() - 1)];
    // A negative slot is empty. The key is still compared, because an unknown key can hash to an
    // occupied slot.
    if (idx < 0 || entries[idx].key != key) return nullptr;
    return &entries[idx];
}

std::optional<std::string> AppContext::asset(std::string_view key) const {
    const EmbeddedAsset* a = assets ? assets->find(key) : nullptr;
    if (!a) return std::nullopt;
    // Unpacked anew on each call; data that fails to decompress gives the same empty answer as an
    // unknown key.
    auto text = brotli_decompress(a->brotli);
    if (!text) return std::nullopt;
    return std::move(*text);
}

std::optional<RgbaImage> load_default_window_icon() {
    auto png = embedded_file("icon.png");
    if (png.empty()) return std::nullopt;
    auto img = decode_png(png);
    if (!img) return std::nullopt;
    return std::move(*img);
}

static std::string file_text(std::string_view name) {
    auto bytes = embedded_file(name);
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

static void check_semver(const std::string& v) {
    // Accepts 1.2.3 and 1.2.3-rc.1+5, but not 1.2 or 01.2.3, as a number may not have a leading
    // zero.
    static const std::regex re(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
    if (!std::regex_match(v, re)) throw std::runtime_error("invalid package version: " + v);
}

static std::string identifier_of(const nlohmann::ordered_json& cfg) { return cfg.at("identifier").get<std::string>(); }

std::string embedded_identifier() { return identifier_of(nlohmann::ordered_json::parse(EMBEDDED_CONFIG_TEXT)); }

AppContext build_app_context(const AssetTable& assets) {
    const auto cfg = nlohmann::ordered_json::parse(EMBEDDED_CONFIG_TEXT);
    AppContext ctx;
    ctx.product_name = cfg.at("productName").get<std::string>();
    ctx.identifier = identifier_of(cfg);

    // Only the first configured window is read, and an empty list throws here.
    const auto& w = cfg.at("app").at("windows").at(0);
    ctx.main_window.label = w.at("label").get<std::string>();
    ctx.main_window.page = w.at("url").get<std::string>();
    ctx.main_window.title = w.at("title").get<std::string>();
    ctx.main_window.width = w.at("width").get<int>();
    ctx.main_window.height = w.at("height").get<int>();
    ctx.main_window.resizable = w.at("resizable").get<bool>();
    ctx.main_window.visible = w.at("visible").get<bool>();

    ctx.frontend_dist = cfg.at("build").at("frontendDist").get<std::string>();
    ctx.global_page_interface = cfg.at("app").at("withGlobalPageInterface").get<bool>();
    // The key must be present even when no policy is wanted; null then leaves csp unset.
    const auto& csp = cfg.at("app").at("security").at("csp");
    if (!csp.is_null()) ctx.csp = csp.get<std::string>();
    ctx.bundle = cfg.at("bundle");
    const auto& up = cfg.at("plugins").at("updater");
    ctx.updater = nlohmann::ordered_json{
        {"pubkey", up.at("pubkey").get<std::string>()},
        {"requireSignedVersion", up.at("requireSignedVersion").get<bool>()},
        {"windows", {{"installMode", up.at("windows").at("installMode").get<std::string>()}}},
    };

    ctx.default_window_icon = load_default_window_icon();

    ctx.package = PackageInfo{ctx.product_name, std::string(APP_VERSION), "",
                              "Ekstraktor danych Tessavo (Firebird) do formatu posredniego Orlenta",
                              "tessavo-extractor"};
    check_semver(ctx.package.version);

    ctx.grant = make_page_grant();
    // Only the address is kept, so the table must outlive the context and its copies.
    ctx.assets = &assets;
    ctx.page_interface_script = file_text("page_interface.js");
    ctx.updater_interface_script = file_text("updater_interface.js");
    return ctx;
}

}  // namespace orlenta
