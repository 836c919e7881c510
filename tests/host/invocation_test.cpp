/*
 * Copies of a reply handle share one answer, so the copy's late error is dropped.
 */
#include <gtest/gtest.h>

#include "host/invocation.h"

using namespace orlenta;

TEST(ReplyHandle, AnswersOnlyOnce) {
    int answers = 0;
    ReplyHandle r([&](bool, std::string) { ++answers; });
    ReplyHandle copy = r;
    r.ok(1);
    copy.err("late");
    EXPECT_EQ(answers, 1);
}
