/*
 * Builds the application context from the embedded assets and compares it with fixed expectations,
 * then looks up pages in the asset table directly. The last test joins the two: it reads the
 * settings page through the context and checks that its address field shows the default that the
 * API client reports.
 */
#include <gtest/gtest.h>

#include "cloud/api_client.h"
#include "host/app_context.h"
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
    // Stops the test here when there is no icon, since the next lines dereference it.
    ASSERT_TRUE(ctx.default_window_icon);
    EXPECT_EQ(ctx.default_window_icon->width, 32u);
    // Four entries per pixel: 32 * 32 * 4 = 4096.
    EXPECT_EQ(ctx.default_window_icon->pixels.size(), 32u * 32 * 4);
    EXPECT_NE(ctx.page_interface_script.find("@INVOKE_KEY@"), std::string::npos);
}

TEST(AppContext, TheNinePagesAreInTheTable) {
    for (const char* key : {"/index.html", "/main.js", "/settings.html", "/settings.js", "/common.js", "/styles.css",
                            "/logo.svg", "/logo-dark.svg", "/fav.svg"})
        EXPECT_NE(EMBEDDED_ASSETS.find(key), nullptr) << key;
    // Lookup is by exact key: the leading slash, the full extension and the letter case all count,
    // and "/" does not fall back to the index page.
    for (const char* key : {"index.html", "/index.htm", "/", "/missing.js", "/INDEX.HTML"})
        EXPECT_EQ(EMBEDDED_ASSETS.find(key), nullptr) << key;
}

TEST(AppContext, TheSettingsPageOffersTheBuiltInServerAddress) {
    const AppContext ctx = build_app_context(EMBEDDED_ASSETS);
    const std::string page = *ctx.asset("/settings.html");
    const auto start = page.find("<input id=\"apiUrl\"");
    ASSERT_NE(start, std::string::npos);
    // Cut at the tag's closing bracket, so a placeholder on a later field cannot satisfy the
    // check.
    const std::string input = page.substr(start, page.find('>', start) - start);
    EXPECT_NE(input.find(" placeholder=\"" + default_api_base_url() + "\""), std::string::npos) << input;
    // One '@' anywhere in the page fails this, even in ordinary text or styles.
    EXPECT_EQ(page.find('@'), std::string::npos) << "a value the build did not fill in";
}
