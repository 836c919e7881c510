/*
 * Serves a list of pending print jobs through a FakeCloud and records the reports sent back on
 * them. Adding a job puts it in jobs_ and routes its result endpoint; a report that is taken goes
 * to results_ and normally removes the job from jobs_, while added_ keeps a copy for listing it
 * again. Handlers run on the server's thread and tests call from their own, so mu_ guards the
 * shared state and is released before any call into the FakeCloud.
 */
#include "support/fake_cloud/fake_fiscal.h"

#include <algorithm>

namespace orlenta::test {

// Quantity is 1, so unit, line and total gross are the same amount: 1230 grosze gives 1230 in all
// three.
nlohmann::json fiscal_job(const std::string& id, const std::string& receipt_number, std::int64_t grosze) {
    const nlohmann::json line = {{"name", "Szczepienie"}, {"quantity", "1"}, {"unitGross", grosze},
                                 {"lineGross", grosze}, {"vatRate", "23"}};
    const nlohmann::json payload = {{"receiptId", "r-" + id},     {"receiptNumber", receipt_number},
                                    {"issueDate", "2026-12-14"},  {"currency", "PLN"},
                                    {"lines", {line}},            {"totalGross", grosze},
                                    {"paymentMethod", "cash"}};
    return {{"id", id}, {"status", "pending"}, {"attempts", 0}, {"payload", payload}};
}

std::string fiscal_result_path(const std::string& encoded_id) {
    return "/v1/connector/fiscal/jobs/" + encoded_id + "/result";
}

FakeFiscal::FakeFiscal(FakeCloud& cloud) : cloud_(cloud) {
    cloud_.route("GET", "/v1/connector/fiscal/jobs", [this](const FakeRequest& req) { return list(req); });
}

// The path uses the encoded id but the handler captures the plain one. A job "a/b" added with
// "a%2Fb" is routed under the latter, while its reports are stored, and the job removed, under
// "a/b".
void FakeFiscal::add_job(const nlohmann::json& job, const std::string& encoded_id) {
    const std::string id = job.value("id", "");
    {
        std::lock_guard lock(mu_);
        jobs_.push_back(job);
        added_.push_back(job);
    }
    cloud_.route("POST", fiscal_result_path(encoded_id.empty() ? id : encoded_id),
                 [this, id](const FakeRequest& req) { return result(id, req); });
}

void FakeFiscal::keep_listed(const std::string& id) {
    std::lock_guard lock(mu_);
    keep_.insert(id);
}

void FakeFiscal::take_results(bool take) {
    std::lock_guard lock(mu_);
    take_results_ = take;
}

bool FakeFiscal::list_again(const std::string& id) {
    std::lock_guard lock(mu_);
    auto has_id = [&](const nlohmann::json& j) { return j.value("id", "") == id; };
    const auto job = std::find_if(added_.begin(), added_.end(), has_id);
    if (job == added_.end()) return false;
    // The copy comes from added_, so the job returns as first added, at the end of the list.
    if (std::none_of(jobs_.begin(), jobs_.end(), has_id)) jobs_.push_back(*job);
    return true;
}

void FakeFiscal::fail_results(ResultFault fault, int count) {
    std::lock_guard lock(mu_);
    result_fault_ = fault;
    failing_results_ = count;
}

std::vector<ReceivedResult> FakeFiscal::results() const {
    std::lock_guard lock(mu_);
    return results_;
}

std::vector<std::string> FakeFiscal::listed_ids() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> ids;
    for (const auto& j : jobs_) ids.push_back(j.value("id", ""));
    return ids;
}

std::size_t FakeFiscal::list_requests() const {
    std::lock_guard lock(mu_);
    return list_requests_;
}

FakeReply FakeFiscal::list(const FakeRequest& req) {
    if (!cloud_.authorized_device(req)) return FakeReply::error(401, "UNAUTHORIZED");
    std::lock_guard lock(mu_);
    // Counted after the token check, so refused requests don't show in list_requests().
    ++list_requests_;
    return FakeReply::json(200, {{"items", jobs_}});
}

FakeReply FakeFiscal::result(const std::string& id, const FakeRequest& req) {
    if (!cloud_.authorized_device(req)) return FakeReply::error(401, "UNAUTHORIZED");
    if (!req.json().is_object()) return FakeReply::error(400, "VALIDATION_ERROR", "result");
    std::lock_guard lock(mu_);
    // Comes before the fault counter, so reports cut off here use up none of the failures set by
    // fail_results().
    if (!take_results_) return FakeReply::closed();
    const bool failing = failing_results_ > 0;
    if (failing) {
        --failing_results_;
        if (result_fault_ == ResultFault::Unavailable) return FakeReply::error(503, "UNAVAILABLE");
        if (result_fault_ == ResultFault::Cut) return FakeReply::closed();
    }
    // AnswerLost falls through to here: the report is stored and the job delisted before the
    // connection closes. The route outlives the listing, so with a count of 1 a retry is stored as
    // well, and results() then holds two entries.
    results_.push_back({id, req.body, req.at});
    if (!keep_.contains(id))
        std::erase_if(jobs_, [&](const nlohmann::json& j) { return j.value("id", "") == id; });
    if (failing) return FakeReply::closed();
    return FakeReply::text(204, "");
}

}  // namespace orlenta::test
