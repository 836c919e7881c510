#include "util/handoff.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "util/threads.h"

using namespace orlenta;

namespace {

struct Length {
    std::size_t operator()(const std::string& s) const { return s.size(); }
};

}  // namespace

// However the two threads are timed, no batch exceeds the limits, every item arrives once in
// order, and a producer that waits for an idle consumer finds everything dealt with.
TEST(Handoff, BatchesStayWithinTheLimitsInOrderAndAnIdleConsumerIsDoneWithAll) {
    Handoff<std::string, Length> handoff(
        {.max_items = 4, .max_bytes = 10, .wake_items = 2, .wake_bytes = 6, .reuse_items = 4, .reuse_max_bytes = 3});
    std::vector<std::string> seen;
    std::vector<std::size_t> batch_items, batch_bytes;
    std::atomic<std::size_t> done{0};
    JoinedThread consumer("handoff-test", [&] {
        std::vector<std::string> batch;
        while (handoff.take(batch)) {
            batch_items.push_back(batch.size());
            std::size_t bytes = 0;
            for (const auto& s : batch) {
                bytes += s.size();
                seen.push_back(s);
            }
            batch_bytes.push_back(bytes);
            done += batch.size();
        }
    });
    std::vector<std::string> sent;
    for (int i = 0; i < 200; ++i) {
        std::string item = std::string(static_cast<std::size_t>(i % 5), 'x') + std::to_string(i);
        sent.push_back(item);
        ASSERT_TRUE(handoff.put(item));
        if (i == 99) {
            handoff.wait_idle();
            EXPECT_EQ(done.load(), 100u);
        }
    }
    handoff.finish();
    consumer.join();

    EXPECT_EQ(seen, sent);
    for (std::size_t i = 0; i < batch_items.size(); ++i) {
        EXPECT_LE(batch_items[i], 4u);
        // The producer stops once the waiting items reach 10 bytes; the item that reached it got in.
        EXPECT_LT(batch_bytes[i], 10u + 7u);
    }
}

TEST(Handoff, AStoppedConsumerTakesNothingMoreAndReleasesAWaitingProducer) {
    Handoff<int> handoff({.max_items = 1});
    int first = 1, second = 2;
    ASSERT_TRUE(handoff.put(first));
    std::atomic<bool> refused{false};
    JoinedThread producer("handoff-test", [&] { refused = !handoff.put(second); });
    handoff.stop();
    producer.join();
    EXPECT_TRUE(refused);
    handoff.wait_idle();  // returns: the consumer has stopped
}
