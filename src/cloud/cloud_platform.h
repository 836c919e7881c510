#pragma once
// What the cloud connector takes from the machine besides files: the credential store, the
// clock, the random source and the request time limit. One process-wide set; tests replace
// parts of it before they start any work.
#include <chrono>
#include <functional>
#include <memory>
#include <span>

#include "cloud/credential_store.h"
#include "util/clock.h"
#include "util/result.h"

namespace orlenta {

struct CloudPlatform {
    std::shared_ptr<CredentialStore> store;
    Clock* clock = &system_clock();
    // Fills the bytes from the system's random source or gives the source's error text.
    std::function<Status(std::span<unsigned char>)> random_bytes;
    // Total time limit of one request, from connecting until the whole reply is read.
    std::chrono::milliseconds request_timeout{std::chrono::seconds(60)};
};

// The defaults: the Secret Service, the system clock, getrandom, 60 seconds.
CloudPlatform default_cloud_platform();

CloudPlatform& cloud_platform();

}  // namespace orlenta
