#pragma once
// The service's import API on a FakeCloud: packages found again by `externalId`, every chunk
// kept as received, completions counted. Requests need a token the fake issued. Destroy it
// before its FakeCloud, when no request is in flight.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_cloud/fake_cloud.h"

namespace orlenta::test {

struct ReceivedChunk {
    std::string entity;
    std::uint64_t seq = 0;
    nlohmann::json records;
};

struct FakePackage {
    std::string id;
    std::string external_id;
    nlohmann::json create_body;
    std::vector<ReceivedChunk> chunks;  // in the order received
    std::vector<nlohmann::json> completions;
    std::uint64_t records_received = 0;
};

// A package as JSON, for a test that reads it from another process.
nlohmann::json package_json(const FakePackage& p);

class FakeImports {
public:
    explicit FakeImports(FakeCloud& cloud);

    std::vector<FakePackage> packages() const;
    std::optional<FakePackage> package(const std::string& id) const;
    // The records of one entity, chunk after chunk as received.
    std::vector<nlohmann::json> records(const std::string& id, const std::string& entity) const;

    // Off: chunks are counted, their records dropped (for uploads too large to keep).
    bool keep_records = true;
    // The service's answer to a chunk it took; by default every record counts as created.
    std::function<nlohmann::json(const ReceivedChunk&)> chunk_reply;
    // The service goes away: chunk requests after this many more are closed unanswered, until
    // `recover`.
    void die_after_chunks(std::size_t n);
    void recover();
    // One chunk request, after this many more, is closed unanswered (the connection it came on
    // is dropped); the ones after it are taken again.
    void drop_one_chunk_after(std::size_t n);
    // The next package created gets a new id even for a known `externalId` (the service lost it).
    void forget_packages();

private:
    FakeReply create(const FakeRequest& req);
    FakeReply chunk(const std::string& id, const FakeRequest& req);
    FakeReply complete(const std::string& id, const FakeRequest& req);

    FakeCloud& cloud_;
    mutable std::mutex mu_;
    std::map<std::string, FakePackage> packages_;         // id -> package
    std::map<std::string, std::string> by_external_;      // externalId -> id
    std::optional<std::size_t> chunks_left_;
    std::optional<std::size_t> drop_after_;
    int next_id_ = 1;
};

}  // namespace orlenta::test
