#pragma once
// The release server on a FakeCloud: the release description of each channel at
// /integrator/{channel}/latest-linux.json and installer files under /files/.
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_cloud/fake_cloud.h"

namespace orlenta::test {

class FakeReleases {
public:
    explicit FakeReleases(FakeCloud& cloud);

    // What the program takes as its release base address.
    std::string base_url() const;
    std::string description_path(const std::string& channel) const;

    // Serves this description for the channel from now on.
    void publish(const std::string& channel, const nlohmann::json& description);
    // Any reply at the channel's description address from now on.
    void answer(const std::string& channel, FakeReply reply);

    // Serves the file from now on; gives its address.
    std::string add_file(const std::string& name, std::string bytes);
    std::string add_file(const std::string& name, FakeReply reply);
    std::string file_url(const std::string& name) const;

    // A description naming one installer under this platform key.
    static nlohmann::json description(const std::string& version, const std::string& url, const std::string& signature,
                                      const std::string& platform = "linux-x86_64");

private:
    FakeCloud& cloud_;
};

}  // namespace orlenta::test
