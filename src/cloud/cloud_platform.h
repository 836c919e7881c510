#pragma once
// What the cloud connector takes from the machine besides files: the credential store, the
// clocks, the random source and the request time limit. One process-wide set; tests replace
// parts of it before they start any work.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "cloud/credential_store.h"
#include "util/result.h"

namespace orlenta {

struct CloudPlatform {
    std::shared_ptr<CredentialStore> store;
    std::function<std::chrono::steady_clock::time_point()> monotonic_now;
    // Whole seconds since 1970-01-01 UTC (may be negative before it).
    std::function<std::int64_t()> system_seconds;
    // Fills the bytes from the system's random source or gives the source's error text.
    std::function<Status(std::span<unsigned char>)> random_bytes;
    // Total time limit of one request, from connecting until the whole reply is read.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
};

// The defaults: the Secret Service, the system clocks, getrandom, 60 seconds.
CloudPlatform default_cloud_platform();

CloudPlatform& cloud_platform();

}  // namespace orlenta
