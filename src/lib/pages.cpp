/*
 * Turns a URL of the program's own origin into a key of the embedded asset table and returns the
 * unpacked file with its media type. The URL is cut down to a bare path, decoded, and tried under
 * several keys, ending with the start page, so an unknown path still gets a page. Status 500 is
 * left for a body that cannot be unpacked or a table without even the start page.
 */
#include "lib/pages.h"

#include "util/brotli.h"
#include "util/text.h"

namespace orlenta {

// Makes one pass, so "%2541" gives "%41" and not "A". An incomplete or non-hex escape such as "%4"
// or "%zz" is kept literally, and "+" stays a plus.
static std::string percent_decode(std::string_view s) {
    std::string bytes;
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto hex = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            if (c >= 'A' && c <= 'F') return c - 'A' + 10;
            return -1;
        };
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            // For "%41" this is 4 * 16 + 1 = 65, the byte "A". A multi-byte character arrives one
            // byte at a time, so UTF-8 is checked only on the whole result.
            bytes += static_cast<char>(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            bytes += s[i];
        }
    }
    return bytes;
}

// Endings are compared with case, so "A.JS" has no known type. The empty result tells the caller
// to try another name.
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
    std::string_view rest = url.substr(0, url.find_first_of("?#"));
    if (auto p = rest.find("://"); p != std::string_view::npos) {
        rest.remove_prefix(p + 3);
        auto slash = rest.find('/');
        rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string path = utf8_lossy(percent_decode(rest));
    if (!path.empty() && path.front() == '/') path.erase(0, 1);
    if (path.empty()) path = "index.html";

    // The exact name wins, then the page without its ending, then a folder's index: "settings"
    // tries "/settings", "/settings.html", "/settings/index.html" and last "/index.html".
    const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
    for (const auto& key : candidates) {
        const EmbeddedAsset* a = ctx.assets ? ctx.assets->find(key) : nullptr;
        if (!a) continue;
        auto body = brotli_decompress(a->brotli);
        // A found asset that fails to unpack ends the request; later candidates would hide the
        // damage behind another page.
        if (!body) return PageResponse{500, "", body.error()};
        // The type follows the requested path; a path without one of the four known endings
        // (a page asked for without ".html", or the fallback page) takes the served file's type.
        std::string_view mime = mime_for(path);
        if (mime.empty()) mime = mime_for(key);
        return PageResponse{200, std::string(mime), std::move(*body)};
    }
    return PageResponse{500, "", "asset not found: " + path};
}

}  // namespace orlenta
