#pragma once
// A page command as the shell hands it over, for tests that want its answer in hand.
#include <chrono>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "support/fake_app.h"

namespace orlenta::test {

// The answer's success and its JSON (a refusal's text as a JSON text). A command that gives no
// answer within `limit` (scaled as every wait is) fails the test and gives {false, "no answer"},
// so one stuck command cannot hang the run; a command whose work is long is given a limit to match.
std::pair<bool, nlohmann::json> call_command(std::shared_ptr<FakeApp> app, const std::string& name,
                                             std::string_view args = "{}", std::string window = "settings",
                                             std::chrono::seconds limit = std::chrono::seconds(20));

}  // namespace orlenta::test
