#include <gtest/gtest.h>
#include <pthread.h>

#include "cloud/api_client.h"
#include "host/app_context.h"
#include "lib/pages.h"
#include "lib/startup.h"
#include "support/fake_app.h"

using namespace orlenta;

TEST(AppContext, HoldsTheEmbeddedConfiguration) {
    const AppContext ctx = build_app_context(EMBEDDED_ASSETS);
    EXPECT_EQ(ctx.product_name, "Integrator Orlenta");
    EXPECT_EQ(ctx.identifier, "com.orlenta.tessavo-extractor");
    EXPECT_EQ(ctx.main_window.label, "main");
    EXPECT_EQ(ctx.main_window.page, "index.html");
    EXPECT_EQ(ctx.main_window.width, 420);
    EXPECT_EQ(ctx.main_window.height, 380);
    EXPECT_FALSE(ctx.main_window.resizable);
    EXPECT_FALSE(ctx.main_window.visible);
    EXPECT_FALSE(ctx.csp.has_value());
    EXPECT_EQ(ctx.package.version, "0.3.0");
    EXPECT_EQ(ctx.updater["windows"]["installMode"], "quiet");
    EXPECT_TRUE(ctx.updater["requireSignedVersion"].get<bool>());
    EXPECT_NE(EMBEDDED_CONFIG_TEXT.find("ORL_UPDATER_PUBKEY_PLACEHOLDER"), std::string_view::npos);
    EXPECT_EQ(EMBEDDED_CONFIG_TEXT.back(), '\n');
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, 32u);
    EXPECT_EQ(ctx.default_window_icon->pixels.size(), 32u * 32 * 4);
    EXPECT_NE(ctx.page_interface_script.find("@INVOKE_KEY@"), std::string::npos);
}

TEST(AppContext, TheNinePagesAreInTheTable) {
    for (const char* key : {"/index.html", "/main.js", "/settings.html", "/settings.js", "/common.js", "/styles.css",
                            "/logo.svg", "/logo-dark.svg", "/fav.svg"})
        EXPECT_NE(EMBEDDED_ASSETS.find(key), nullptr) << key;
    for (const char* key : {"index.html", "/index.htm", "/", "/missing.js", "/INDEX.HTML"})
        EXPECT_EQ(EMBEDDED_ASSETS.find(key), nullptr) << key;
}

TEST(AppContext, TheSettingsPageOffersTheBuiltInServerAddress) {
    const AppContext ctx = build_app_context(EMBEDDED_ASSETS);
    const std::string page = *ctx.asset("/settings.html");
    const auto start = page.find("<input id=\"apiUrl\"");
    ASSERT_NE(start, std::string::npos);
    const std::string input = page.substr(start, page.find('>', start) - start);
    EXPECT_NE(input.find(" placeholder=\"" + default_api_base_url() + "\""), std::string::npos) << input;
    EXPECT_EQ(page.find('@'), std::string::npos) << "a value the build did not fill in";
}

TEST(ServePageRequest, LookupOrderAndContentTypes) {
    const AppContext ctx = build_app_context(EMBEDDED_ASSETS);
    const std::string index = *ctx.asset("/index.html");
    const std::string settings = *ctx.asset("/settings.html");
    const std::string css = *ctx.asset("/styles.css");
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
        EXPECT_TRUE(r.body == c.body) << c.url;
    }
}

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    auto ctx = build_context_on_own_thread(EMBEDDED_ASSETS, [&](const AssetTable& a) {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &stack);
        pthread_attr_destroy(&attr);
        return build_app_context(a);
    });
    ASSERT_TRUE(ctx);
    EXPECT_GE(stack, 8u * 1024 * 1024);
    EXPECT_LT(stack, 9u * 1024 * 1024);
}

TEST(ContextThread, AFailedBuildGivesTheFixedLine) {
    auto ctx = build_context_on_own_thread(EMBEDDED_ASSETS, [](const AssetTable&) -> AppContext {
        throw std::runtime_error("broken");
    });
    ASSERT_FALSE(ctx);
    EXPECT_EQ(ctx.error(), CONTEXT_FAILED_LINE);
}
