#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include "support/eventually.h"
#include "util/blocking_pool.h"

using namespace orlenta;
using namespace std::chrono_literals;

TEST(BlockingPool, GrowsSoThatALongJobNeverStarvesAnother) {
    std::promise<void> release;
    auto released = release.get_future().share();
    std::promise<void> second_done;
    // Declared last, so destroyed first: its workers are gone before what they touch.
    BlockingPool pool(200ms);
    pool.spawn([released] { released.wait(); });
    pool.spawn([&] { second_done.set_value(); });
    EXPECT_TRUE(test::eventually(second_done.get_future(), 5s));
    EXPECT_EQ(pool.threads(), 2u);
    release.set_value();
}

TEST(BlockingPool, ADestroyedPoolWaitsForItsWorkersToEnd) {
    auto finished = std::make_shared<std::atomic<bool>>(false);
    {
        std::promise<void> started;
        // Idle workers would wait an hour for more work; destroying the pool ends them.
        BlockingPool pool(1h);
        pool.spawn([&started, finished] {
            started.set_value();
            std::this_thread::sleep_for(50ms);
            finished->store(true);
        });
        pool.spawn([] {});
        started.get_future().wait();
    }
    EXPECT_TRUE(finished->load());
}
