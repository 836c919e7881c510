#pragma once
// The process-wide cloud connection state: the cached access token, the pairing in progress and
// the server-clock offset, behind one mutex that is held only for short reads and changes.
#include <chrono>
#include <cstdint>
#include <exception>
#include <mutex>
#include <optional>
#include <string>

namespace orlenta {

struct PendingPairing {
    std::string pairing_id;
    std::string poll_secret;
};

struct CloudState {
    std::optional<std::string> token;
    std::chrono::steady_clock::time_point token_expires_at{};
    std::optional<PendingPairing> pending;
    std::int64_t clock_offset_secs = 0;
};

struct CloudStateCell {
    std::mutex mutex;
    bool broken = false;  // a holder failed while holding it; the value may be half changed
    CloudState value;
};

// Created on first use with its initial values.
CloudStateCell& CLOUD_STATE();

// Holds the mutex for one short step. A step that ends by an exception leaves the state marked
// broken, and later users treat it as their Part says.
class CloudStateLock {
public:
    CloudStateLock() : cell_(CLOUD_STATE()), lock_(cell_.mutex), exceptions_(std::uncaught_exceptions()) {}
    ~CloudStateLock() {
        if (std::uncaught_exceptions() > exceptions_) cell_.broken = true;
    }
    CloudStateLock(const CloudStateLock&) = delete;
    CloudStateLock& operator=(const CloudStateLock&) = delete;

    bool broken() const { return cell_.broken; }
    CloudState& state() { return cell_.value; }

private:
    CloudStateCell& cell_;
    std::lock_guard<std::mutex> lock_;
    int exceptions_;
};

}  // namespace orlenta
