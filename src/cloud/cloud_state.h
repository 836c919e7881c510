#pragma once
// The process-wide cloud connection state: the cached access token, the pairing in progress and
// the server-clock offset, behind one mutex that is held only for short reads and changes.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "util/guarded.h"

namespace orlenta {

struct PendingPairing {
    std::string pairing_id;
    std::string poll_secret;
    std::string public_key;    // the key the pairing request announced, saved once it is confirmed
    std::string expires_at;    // the service's `expiresAt`, as it came
    std::int64_t requested_at = 0;  // Unix seconds, by the service's clock as far as it is known

    bool operator==(const PendingPairing&) const = default;
};

struct CloudState {
    std::optional<std::string> token;
    std::chrono::steady_clock::time_point token_expires_at{};
    std::optional<PendingPairing> pending;
    std::int64_t clock_offset_secs = 0;
};

using CloudStateCell = Guarded<CloudState>;

// Created on first use with its initial values.
CloudStateCell& CLOUD_STATE();

// Holds the mutex for one short step. A step that ends by an exception leaves the state marked
// broken, and later users treat it as their own rules say.
class CloudStateLock : public CloudStateCell::Lock {
public:
    CloudStateLock() : CloudStateCell::Lock(CLOUD_STATE()) {}
};

}  // namespace orlenta
