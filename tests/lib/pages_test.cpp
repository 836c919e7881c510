/*
 * Requests pages by URL from the embedded assets and compares the status, type and body with the
 * assets read directly from the context.
 */
#include <gtest/gtest.h>

#include "host/app_context.h"
#include "lib/pages.h"
#include "support/fake_app.h"

using namespace orlenta;

TEST(ServePageRequest, LookupOrderAndContentTypes) {
    const AppContext ctx = build_app_context(EMBEDDED_ASSETS);
    const std::string index = *ctx.asset("/index.html");
    const std::string settings = *ctx.asset("/settings.html");
    const std::string css = *ctx.asset("/styles.css");
    // The query, the fragment and a trailing slash are dropped, %73 is decoded to "s", and
    // "/settings" finds settings.html. Unknown paths get the index page with status 200, but
    // missing.js keeps the type of its own extension.
    struct Case {
        std::string url, body, mime;
    } cases[] = {
        {"app://localhost/", index, "text/html"},
        {"app://localhost", index, "text/html"},
        {"app://localhost/settings", settings, "text/html"},
        {"app://localhost/index.html?x=1#top", index, "text/html"},
        {"app://localhost/styles.css/", css, "text/css"},
        {"app://localhost/%73tyles.css", css, "text/css"},
        {"app://localhost/common.js", *ctx.asset("/common.js"), "text/javascript"},
        {"app://localhost/fav.svg", *ctx.asset("/fav.svg"), "image/svg+xml"},
        {"app://localhost/nothing/here", index, "text/html"},
        {"app://localhost/missing.js", index, "text/javascript"},
        {"app://localhost/%FF", index, "text/html"},
    };
    for (const auto& c : cases) {
        auto r = serve_page_request(ctx, c.url);
        EXPECT_EQ(r.status, 200) << c.url;
        EXPECT_EQ(r.mime, c.mime) << c.url;
        // Comparing inside EXPECT_TRUE keeps whole page bodies out of the failure output; the URL
        // names the case.
        EXPECT_TRUE(r.body == c.body) << c.url;
    }
}
