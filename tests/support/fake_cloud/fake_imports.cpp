/*
 * Plays the package import service on a FakeCloud. Creating a package routes chunk and completion
 * endpoints under its new id, and their handlers file what arrives in packages_, which tests read
 * back as copies. by_external_ makes creation repeatable by mapping each externalId to the id it
 * was given. mu_ guards this state between the server's thread and the test, and is not held
 * during calls into the FakeCloud. The routes capture this, so the object must outlive any request
 * to them.
 */
#include "support/fake_cloud/fake_imports.h"

namespace orlenta::test {

FakeImports::FakeImports(FakeCloud& cloud) : cloud_(cloud) {
    // Set before the route exists, so a handler never finds it empty. By default every record
    // counts as created.
    chunk_reply = [](const ReceivedChunk& c) {
        return nlohmann::json{{"created", c.records.size()}, {"updated", 0}, {"skipped", 0}, {"errors", nlohmann::json::array()}};
    };
    cloud_.route("POST", "/v1/import/packages", [this](const FakeRequest& req) { return create(req); });
}

FakeReply FakeImports::create(const FakeRequest& req) {
    if (!cloud_.authorized_device(req)) return FakeReply::error(401, "UNAUTHORIZED");
    const nlohmann::json body = req.json();
    if (!body.is_object() || !body.contains("externalId") || !body["externalId"].is_string())
        return FakeReply::error(400, "VALIDATION_ERROR", "externalId");
    const std::string ext = body["externalId"];
    std::string id;
    bool fresh = false;
    {
        std::lock_guard lock(mu_);
        auto it = by_external_.find(ext);
        if (it != by_external_.end()) {
            id = it->second;
        } else {
            // next_id_ only grows, so an externalId created again after forget_packages() gets a
            // new id and leaves the earlier package's data alone.
            id = "pkg-" + std::to_string(next_id_++);
            by_external_[ext] = id;
            packages_[id] = FakePackage{id, ext, body, {}, {}};
            fresh = true;
        }
    }
    // A known package already has its routes, so a repeated create only answers 200 with the same
    // id.
    if (fresh) {
        const std::string base = "/v1/import/packages/" + id;
        cloud_.route("POST", base + "/chunks", [this, id](const FakeRequest& r) { return chunk(id, r); });
        cloud_.route("POST", base + "/complete", [this, id](const FakeRequest& r) { return complete(id, r); });
    }
    return FakeReply::json(fresh ? 201 : 200, {{"id", id}});
}

FakeReply FakeImports::chunk(const std::string& id, const FakeRequest& req) {
    if (!cloud_.authorized_device(req)) return FakeReply::error(401, "UNAUTHORIZED");
    {
        std::lock_guard lock(mu_);
        // Counted before the body is checked, so malformed chunks use up the allowance too. With 2
        // left, two requests pass and each later one is cut off until recover().
        if (chunks_left_) {
            if (*chunks_left_ == 0) return FakeReply::closed();
            --*chunks_left_;
        }
        // With n = 2 the counter goes 2, 1, 0 over two passing requests; the third finds 0, is
        // closed, and the reset lets the rest through.
        if (drop_after_ && (*drop_after_)-- == 0) {
            drop_after_.reset();
            return FakeReply::closed();
        }
    }
    nlohmann::json body = nlohmann::json::parse(req.body, nullptr, false);
    // body is not const, so [] on a missing key yields null, which fails the type check and gives
    // a 400. A negative or fractional seq fails as well.
    if (!body.is_object() || !body["entity"].is_string() || !body["seq"].is_number_unsigned() || !body["records"].is_array())
        return FakeReply::error(400, "VALIDATION_ERROR", "chunk");
    ReceivedChunk c{body["entity"], body["seq"], std::move(body["records"])};
    // Called without mu_ held, so a test's own callback may use the locking methods here.
    nlohmann::json reply = chunk_reply(c);
    std::lock_guard lock(mu_);
    FakePackage& p = packages_[id];
    // Counted before the records may be discarded, so the total holds even when keep_records is
    // off.
    p.records_received += c.records.size();
    if (!keep_records) c.records = nlohmann::json::array();
    p.chunks.push_back(std::move(c));
    return FakeReply::json(200, reply);
}

FakeReply FakeImports::complete(const std::string& id, const FakeRequest& req) {
    if (!cloud_.authorized_device(req)) return FakeReply::error(401, "UNAUTHORIZED");
    std::lock_guard lock(mu_);
    // Each completion is appended, so repeats stay visible; a body that is not JSON is stored as
    // null.
    packages_[id].completions.push_back(req.json());
    return FakeReply::json(200, {{"id", id}, {"status", "completed"}});
}

nlohmann::json package_json(const FakePackage& p) {
    nlohmann::json chunks = nlohmann::json::array();
    for (const auto& c : p.chunks) chunks.push_back({{"entity", c.entity}, {"seq", c.seq}, {"records", c.records}});
    return {{"id", p.id},           {"externalId", p.external_id}, {"create", p.create_body},
            {"chunks", chunks},     {"completions", p.completions}, {"recordsReceived", p.records_received}};
}

std::vector<FakePackage> FakeImports::packages() const {
    std::lock_guard lock(mu_);
    std::vector<FakePackage> out;
    for (const auto& [id, p] : packages_) out.push_back(p);
    return out;
}

std::optional<FakePackage> FakeImports::package(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = packages_.find(id);
    if (it == packages_.end()) return std::nullopt;
    return it->second;
}

std::vector<nlohmann::json> FakeImports::records(const std::string& id, const std::string& entity) const {
    std::vector<nlohmann::json> out;
    // package() locks and returns a copy, so the loop needs no lock. Records come in order of
    // arrival, not of seq, and a chunk sent twice appears twice.
    auto p = package(id);
    if (!p) return out;
    for (const auto& c : p->chunks)
        if (c.entity == entity)
            for (const auto& r : c.records) out.push_back(r);
    return out;
}

void FakeImports::die_after_chunks(std::size_t n) {
    std::lock_guard lock(mu_);
    chunks_left_ = n;
}

void FakeImports::recover() {
    std::lock_guard lock(mu_);
    chunks_left_.reset();
}

void FakeImports::drop_one_chunk_after(std::size_t n) {
    std::lock_guard lock(mu_);
    drop_after_ = n;
}

void FakeImports::forget_packages() {
    std::lock_guard lock(mu_);
    // Only the externalId mapping goes. The packages and their routes remain, so chunks sent to an
    // old id are still accepted.
    by_external_.clear();
}

}  // namespace orlenta::test
