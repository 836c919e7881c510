/*
 * Checks that the app context is built on a thread with a stack of at least 8 and under 9 MiB, and
 * that an exception in the build becomes an error value.
 */
#include <gtest/gtest.h>
#include <pthread.h>

#include "host/app_context.h"
#include "lib/startup.h"
#include "support/fake_app.h"

using namespace orlenta;

TEST(ContextThread, BuildsOnAThreadWithAnEightMebibyteStack) {
    std::size_t stack = 0;
    auto ctx = build_context_on_own_thread(EMBEDDED_ASSETS, [&](const AssetTable& a) {
        pthread_attr_t attr;
        // Asked inside the builder, because pthread_self() names the thread that calls it.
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
