#pragma once
// The service's fiscal job API on a FakeCloud: a list of pending print jobs (GET
// /v1/connector/fiscal/jobs) and their result endpoints, which keep every report they take. A
// job leaves the list when a report is taken, unless the test keeps it listed. Requests need a
// token the fake issued. Destroy it before its FakeCloud, when no request is in flight.
#include <chrono>
#include <cstdint>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "support/fake_cloud/fake_cloud.h"

namespace orlenta::test {

struct ReceivedResult {
    std::string job_id;
    std::string body;  // as sent
    std::chrono::steady_clock::time_point at;
};

// A job as the service lists it: one line of `grosze` at 23 %, paid in cash.
nlohmann::json fiscal_job(const std::string& id, const std::string& receipt_number, std::int64_t grosze = 1230);

// The path of a job's result endpoint as the service would route it (the id percent-encoded).
std::string fiscal_result_path(const std::string& encoded_id);

class FakeFiscal {
public:
    explicit FakeFiscal(FakeCloud& cloud);

    // Lists the job from the next request on; its result endpoint is routed by its encoded id.
    void add_job(const nlohmann::json& job, const std::string& encoded_id = "");
    // The job stays listed after its outcome was taken (a service that lost it).
    void keep_listed(const std::string& id);
    // While off, every report is cut off unanswered and not taken.
    void take_results(bool take);
    // Lists a job again whose outcome was taken (a service that lost it); false for a job never
    // added. A job still listed stays listed once.
    bool list_again(const std::string& id);
    // How the next `count` reports fail (0 ends it): refused with 503 and not taken, cut off
    // unanswered and not taken, or taken and then cut off unanswered (the answer lost).
    enum class ResultFault { Unavailable, Cut, AnswerLost };
    void fail_results(ResultFault fault, int count);
    std::vector<ReceivedResult> results() const;
    std::vector<std::string> listed_ids() const;
    std::size_t list_requests() const;

private:
    FakeReply list(const FakeRequest& req);
    FakeReply result(const std::string& id, const FakeRequest& req);

    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::vector<nlohmann::json> jobs_;
    std::vector<nlohmann::json> added_;  // every job ever listed
    std::set<std::string> keep_;
    bool take_results_ = true;
    ResultFault result_fault_ = ResultFault::Unavailable;
    int failing_results_ = 0;
    std::vector<ReceivedResult> results_;
    std::size_t list_requests_ = 0;
};

}  // namespace orlenta::test
