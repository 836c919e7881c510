/*
 * Builds the program's context from compiled-in data and answers page requests from it. Window,
 * bundle and updater settings come from the embedded JSON configuration, joined by the icon, the
 * page scripts and the window grant. Page files stay compressed: a hash table lookup finds the
 * entry and each request decompresses it anew, with nothing cached. Bad configuration or a bad
 * version throws while the context is built, whereas a page that cannot be served becomes a 500
 * response.
 */
#include "lib/app_context.h"

#include <brotli/decode.h>

#include <regex>

#include "lib/asset_hash.h"
#include <stdexcept>

#include "util/png.h"
#include "util/text.h"

namespace orlenta {

const std::string_view EMBEDDED_CONFIG_TEXT = R"CONFIG({
  "$schema": "https://schema.orlenta.pl/integrator/config.json",
  "productName": "Integrator Orlenta",
  "identifier": "com.orlenta.tessavo-extractor",
  "build": {
    "frontendDist": "../src"
  },
  "app": {
    "withGlobalPageInterface": true,
    "windows": [
      {
        "label": "main",
        "url": "index.html",
        "title": "Integrator Orlenta",
        "width": 420,
        "height": 380,
        "resizable": false,
        "visible": false
      }
    ],
    "security": {
      "csp": null
    }
  },
  "bundle": {
    "active": true,
    "targets": ["nsis", "app", "dmg", "appimage"],
    "windows": {
      "nsis": {
        "installMode": "currentUser"
      }
    },
    "createUpdaterArtifacts": true,
    "icon": ["icons/icon.png", "icons/icon.ico"],
    "resources": [
      "fbclient/fbclient.dll",
      "fbclient/msvcr80.dll",
      "fbclient/msvcp80.dll",
      "fbclient/Microsoft.VC80.CRT.manifest"
    ]
  },
  "plugins": {
    "updater": {
      "pubkey": "ORL_UPDATER_PUBKEY_PLACEHOLDER",
      "requireSignedVersion": true,
      "windows": {
        "installMode": "quiet"
      }
    }
  }
}
)CONFIG";

// Decompresses one complete brotli stream held in memory. Output gathered before a failure is
// discarded, so the caller gets either the whole text or an error.
Result<std::string> brotli_decompress(std::span<const unsigned char> data) {
    BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!st) return fail("brotli: out of memory");
    std::string out;
    std::size_t avail_in = data.size();
    const std::uint8_t* next_in = data.data();
    BrotliDecoderResult r;
    // The decoder advances next_in and avail_in itself, so they live outside the loop, while the
    // output buffer starts afresh on each pass. A 40,000-byte page needs at least three passes of
    // 16,384 bytes.
    do {
        std::uint8_t buf[16384];
        std::size_t avail_out = sizeof buf;
        std::uint8_t* next_out = buf;
        r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
        out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    } while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT);
    // A truncated stream leaves the loop asking for more input; with none to give, that counts as
    // failure too.
    const bool ok = r == BROTLI_DECODER_RESULT_SUCCESS;
    const std::string err = ok ? "" : BrotliDecoderErrorString(BrotliDecoderGetErrorCode(st));
    BrotliDecoderDestroyInstance(st);
    if (!ok) return fail("brotli: " + err);
    return out;
}

const EmbeddedAsset* AssetTable::find(std::string_view key) const {
    if (slots.empty()) return nullptr;
    // The mask replaces a modulo and works only because the slot count is a power of two: with 16
    // slots, hash 37 gives 37 & 15 = slot 5.
    const std::int16_t idx = slots[asset_hash(seed, key) & (slots.size() - 1)];
    // A negative index marks an empty slot. The full comparison is needed because an unknown key
    // can land on an occupied slot.
    if (idx < 0 || entries[idx].key != key) return nullptr;
    return &entries[idx];
}

// Gives nullopt both for an unknown key and for an entry that does not decompress;
// serve_page_request tells the two apart.
std::optional<std::string> AppContext::asset(std::string_view key) const {
    const EmbeddedAsset* a = assets ? assets->find(key) : nullptr;
    if (!a) return std::nullopt;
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

// Accepts "0.3.0" or "1.2.3-rc.1+5"; refuses "1.2" and, for its leading zero, "01.2.3".
static void check_semver(const std::string& v) {
    static const std::regex re(R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(-[0-9A-Za-z.-]+)?(\+[0-9A-Za-z.-]+)?$)");
    if (!std::regex_match(v, re)) throw std::runtime_error("invalid package version: " + v);
}

AppContext build_app_context(const AssetTable& assets) {
    // Both parse and at() throw, so malformed text or an absent field stops the build of the
    // context instead of leaving a default in place.
    const auto cfg = nlohmann::ordered_json::parse(EMBEDDED_CONFIG_TEXT);
    AppContext ctx;
    ctx.product_name = cfg.at("productName").get<std::string>();
    ctx.identifier = cfg.at("identifier").get<std::string>();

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

    ctx.package = PackageInfo{ctx.product_name, "0.3.0", "",
                              "Ekstraktor danych Tessavo (Firebird) do formatu posredniego Orlenta",
                              "tessavo-extractor"};
    check_semver(ctx.package.version);

    ctx.grant = make_page_grant();
    // Only the address is kept, so the table must outlive the context.
    ctx.assets = &assets;
    ctx.page_interface_script = file_text("page_interface.js");
    ctx.updater_interface_script = file_text("updater_interface.js");
    return ctx;
}

// --- page requests -------------------------------------------------------------------------

static std::string percent_decode(std::string_view s) {
    std::string bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        // An incomplete or non-hex escape is copied through as it stands: "%4A" becomes 4 * 16 +
        // 10 = 74, "J", while a trailing "%4" stays "%4".
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            bytes += s[i];
        }
    }
    return bytes;
}

// Compares endings case-sensitively and gives an empty view for an unknown one, which lets the
// caller try another name.
static std::string_view mime_for(std::string_view path) {
    auto ends = [&](std::string_view ext) {
        return path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext;
    };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".svg")) return "image/svg+xml";
    return {};
}

PageResponse serve_page_request(const AppContext& ctx, std::string_view url) {
    // Cut first, so that a "://" inside a query is not taken for the end of the scheme.
    std::string_view rest = url.substr(0, url.find_first_of("?#"));
    if (auto p = rest.find("://"); p != std::string_view::npos) {
        rest.remove_prefix(p + 3);
        auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    // Decoding follows the splitting, so an escaped "%3F" stays part of the path. The decoded
    // bytes may not be valid UTF-8, hence the lossy conversion.
    std::string path = utf8_lossy(percent_decode(rest));
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    // The order matters: the exact name wins, and the start page comes last as the answer to any
    // path that matches nothing, with status 200.
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        const EmbeddedAsset* a = ctx.assets ? ctx.assets->find(key) : nullptr;
        if (!a) continue;
        auto body = brotli_decompress(a->brotli);
        // An entry that is found but does not decompress ends the search; later candidates are not
        // tried.
        if (!body) return PageResponse{500, "", body.error()};
        // The type follows the requested path; a path without one of the four known endings
        // (a page asked for without ".html", or the fallback page) takes the served file's type.
        std::string_view mime = mime_for(path);
        if (mime.empty()) mime = mime_for(key);
        return PageResponse{200, std::string(mime), std::move(*body)};
    }
    // Reached only without an asset table or when the table lacks even "/index.html".
    return PageResponse{500, "", "asset not found: " + path};
}

}  // namespace orlenta
