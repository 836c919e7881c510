/*
 * Installs GET handlers on the given cloud and builds the addresses that lead to them. Whether a
 * reply is given ready-made or as JSON or bytes, it ends up inside a lambda that hands a copy to
 * each request.
 */
#include "support/fake_cloud/fake_releases.h"

namespace orlenta::test {

FakeReleases::FakeReleases(FakeCloud& cloud) : cloud_(cloud) {}

std::string FakeReleases::base_url() const { return cloud_.base_url() + "/integrator"; }

// The part after /integrator matches what a client appends to base_url(): channel "beta" gives
// /integrator/beta/latest-linux.json.
std::string FakeReleases::description_path(const std::string& channel) const {
    return "/integrator/" + channel + "/latest-linux.json";
}

void FakeReleases::publish(const std::string& channel, const nlohmann::json& description) {
    answer(channel, FakeReply::json(200, description));
}

void FakeReleases::answer(const std::string& channel, FakeReply reply) {
    cloud_.route("GET", description_path(channel), [reply = std::move(reply)](const FakeRequest&) { return reply; });
}

std::string FakeReleases::add_file(const std::string& name, std::string bytes) {
    return add_file(name, FakeReply::bytes(std::move(bytes)));
}

std::string FakeReleases::add_file(const std::string& name, FakeReply reply) {
    cloud_.route("GET", "/files/" + name, [reply = std::move(reply)](const FakeRequest&) { return reply; });
    return file_url(name);
}

std::string FakeReleases::file_url(const std::string& name) const { return cloud_.base_url() + "/files/" + name; }

nlohmann::json FakeReleases::description(const std::string& version, const std::string& url,
                                         const std::string& signature, const std::string& platform) {
    // The doubled braces around `platform` make a one-key object; with one pair less, nlohmann
    // would build an array of the name and its value.
    return {{"version", version},
            {"notes", "Poprawki."},
            {"pub_date", "2026-12-01T10:00:00Z"},
            {"platforms", {{platform, {{"url", url}, {"signature", signature}}}}}};
}

}  // namespace orlenta::test
