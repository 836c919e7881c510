#include "util/threads.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace orlenta;

namespace {

std::string current_thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

}  // namespace

TEST(Threads, AJoinedThreadIsNamedAndItsOwnerWaitsForIt) {
    std::string seen;
    std::atomic<bool> ended{false};
    {
        JoinedThread t("export-write", [&] {
            seen = current_thread_name();
            // Still at work when its owner goes: the owner waits.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ended = true;
        });
        EXPECT_TRUE(t.joinable());
    }
    EXPECT_TRUE(ended);
    EXPECT_EQ(seen, "export-write");

    // A moved thread is joined once, by its new owner.
    std::string moved_seen;
    JoinedThread first("a-rather-long-thread-name", [&] { moved_seen = current_thread_name(); });
    JoinedThread second = std::move(first);
    EXPECT_FALSE(first.joinable());
    second.join();
    EXPECT_FALSE(second.joinable());
    EXPECT_EQ(moved_seen, "a-rather-long-t");
}
