/*
 * Checks which page addresses may call commands at all, and then which combinations of window
 * label, address and command the page grant lets through.
 */
#include <gtest/gtest.h>

#include "host/permissions.h"

using namespace orlenta;

TEST(PagePermissions, OnlyTheProgramsOwnOrigin) {
    const PageGrant g = make_page_grant();
    EXPECT_TRUE(page_may_call_commands("app://localhost/index.html"));
    EXPECT_TRUE(page_may_call_commands("app://localhost"));
    for (const char* url : {"https://example.com/", "app://localhost.evil/x", "app://other/index.html",
                            "file:///tmp/index.html", "about:blank", ""})
        EXPECT_FALSE(page_may_call_commands(url)) << url;
    EXPECT_TRUE(page_may_use(g, "settings", "app://localhost/settings.html", "event:listen"));
    EXPECT_TRUE(page_may_use(g, "main", "app://localhost/index.html", "event:listen"));
    // Each refusal changes one part of the allowed call above: the label, the command, then the
    // origin.
    EXPECT_FALSE(page_may_use(g, "other", "app://localhost/index.html", "event:listen"));
    EXPECT_FALSE(page_may_use(g, "main", "app://localhost/index.html", "window:hide"));
    EXPECT_FALSE(page_may_use(g, "main", "https://example.com/", "event:listen"));
}
