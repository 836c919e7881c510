/*
 * Sends one command through the dispatcher and turns its reply callback into a value the test can
 * wait for.
 */
#include "support/command_call.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "lib/dispatch.h"
#include "support/eventually.h"

namespace orlenta::test {

std::pair<bool, nlohmann::json> call_command(std::shared_ptr<FakeApp> app, const std::string& name,
                                             std::string_view args, std::string window,
                                             std::chrono::seconds limit) {
    using Answer = std::pair<bool, nlohmann::json>;
    // Shared with the reply handle, so an answer that comes after the limit still finds a living
    // promise.
    auto promise = std::make_shared<std::promise<Answer>>();
    auto future = promise->get_future();
    Invocation inv{name, *parse_json(args),
                   ReplyHandle([promise](bool ok, std::string text) {
                       promise->set_value({ok, nlohmann::json::parse(text)});
                   }),
                   std::move(window), std::move(app)};
    // An unknown name is reported here, but the wait below still runs its course.
    EXPECT_TRUE(dispatch_command(std::move(inv))) << name;
    if (!eventually(future, limit)) {
        ADD_FAILURE() << name << " gave no answer";
        return {false, "no answer"};
    }
    return future.get();
}

}  // namespace orlenta::test
