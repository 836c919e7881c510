// Upload throughput, run by hand: upload_bench [MB] (default 100).
// Writes a package of about MB megabytes of records into a temporary folder, uploads it to the
// fake cloud service on loopback with the program's own upload, then has the curl command send
// the very chunk bodies the upload sent, over one connection, to the same service, and prints
// both rates. Both runs pay the same service; the difference is the client.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "cloud/device_key.h"
#include "cloud/stored.h"
#include "cloud/upload.h"
#include "support/cloud_env.h"
#include "support/fake_app.h"
#include "support/fake_cloud/fake_cloud.h"
#include "support/fake_cloud/fake_imports.h"

using namespace orlenta;
using namespace orlenta::test;
using Stopwatch = std::chrono::steady_clock;

namespace {

// Lines shaped as the export writes them: about 550 bytes, some Polish text, nested data.
void write_package(const std::filesystem::path& dir, std::uint64_t target_bytes) {
    std::ofstream(dir / "manifest.json") << R"({"counts":{},"high_water_marks":{"customers":"2024-05-01 10:00:00"},)"
                                            R"("mode":"full","schema_version":"0.1","source_db_charset":"WIN1250","source_system":"tessavo"})";
    const char* files[] = {"customers.ndjson", "animals.ndjson", "visits.ndjson"};
    const char* entities[] = {"customer", "animal", "visit"};
    std::uint64_t written = 0;
    for (int f = 0; f < 3; ++f) {
        std::ofstream out(dir / files[f], std::ios::binary);
        for (std::uint64_t i = 0; written < target_bytes * (f + 1) / 3; ++i) {
            std::string line = R"({"entity":")" + std::string(entities[f]) + R"(","source_system":"tessavo","source_id":")" +
                               std::to_string(i) + R"(","source_changed_at":"2024-05-01T10:00:00","is_deleted":false,)"
                               R"("data":{"name":"Żaneta Wiśniewska-Kołodziejczyk )" + std::to_string(i) +
                               R"(","street":"ul. Długa 17/3","city":"Łódź","postal_code":"90-001","phone":"+48 600 100 200",)"
                               R"("email":"klient)" + std::to_string(i) + R"(@example.pl","balance":1234.56,"visits":42,)"
                               R"("notes":"Pies rasy owczarek niemiecki, szczepiony przeciw wściekliźnie; alergia na kurczaka.",)"
                               R"("tags":["stały klient","rabat 5%"],"discount":{"kind":"percent","value":5}}})";
            out << line << '\n';
            written += line.size() + 1;
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::uint64_t mb = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 100;
    CloudTestScope scope;
    FakeCloud cloud;
    FakeImports imports(cloud);
    imports.keep_records = false;
    TempDir config, pkg;
    FakeApp app;
    app.config_dir = config.path;
    auto key = load_device_key(app);
    if (!key) return std::cerr << key.error() << "\n", 1;
    cloud.add_device("c-bench", key->public_key);
    Stored stored;
    stored.api_url = cloud.base_url();
    stored.connector_id = "c-bench";
    stored.public_key = key->public_key;
    if (!save_stored(app, stored)) return 1;
    write_package(pkg.path, mb << 20);

    const auto t0 = Stopwatch::now();
    auto result = upload_package(app, pkg.path.string());
    const double upload_s = std::chrono::duration<double>(Stopwatch::now() - t0).count();
    if (!result || !result->ok) return std::cerr << "upload failed: " << (result ? "" : result.error()) << "\n", 1;

    // The chunks exactly as sent, for curl.
    const std::string chunk_path = "/v1/import/packages/" + result->packageId + "/chunks";
    const auto sent = cloud.requests_to("POST", chunk_path);
    std::uint64_t body_bytes = 0;
    std::ofstream cfg(pkg.path / "curl.cfg");
    cfg << "silent\nshow-error\nfail\noutput = \"/dev/null\"\n";
    for (std::size_t i = 0; i < sent.size(); ++i) {
        const auto file = pkg.path / ("chunk-" + std::to_string(i) + ".json");
        std::ofstream(file, std::ios::binary) << sent[i].body;
        body_bytes += sent[i].body.size();
        if (i) cfg << "next\n";
        cfg << "url = \"" << cloud.base_url() << chunk_path << "\"\n"
            << "header = \"Authorization: " << sent[i].header("authorization") << "\"\n"
            << "header = \"Content-Type: application/json\"\n"
            << "output = \"/dev/null\"\n"
            << "data-binary = \"@" << file.string() << "\"\n";
    }
    cfg.close();
    const std::string command = "curl -K '" + (pkg.path / "curl.cfg").string() + "'";
    const auto t1 = Stopwatch::now();
    const int rc = std::system(command.c_str());
    const double curl_s = std::chrono::duration<double>(Stopwatch::now() - t1).count();
    if (rc != 0) return std::cerr << "curl failed\n", 1;

    // The upload writes its resume record whole and synced after every chunk, while the next chunk
    // is on its way; the same number of those writes alone, in the same folder, shows what that hides.
    UploadState resume = load_upload_state(pkg.path);
    const auto t2 = Stopwatch::now();
    for (std::size_t i = 0; i < sent.size(); ++i) {
        resume.done["customer"] = i + 1;
        save_upload_state(pkg.path, resume);
    }
    const double resume_s = std::chrono::duration<double>(Stopwatch::now() - t2).count();

    const double mib = static_cast<double>(body_bytes) / (1 << 20);
    std::uint64_t records = 0;
    for (const auto& [entity, n] : result->sent) records += n;
    std::printf("package: %llu records in %zu chunks, %.1f MiB of chunk bodies\n",
                static_cast<unsigned long long>(records), sent.size(), mib);
    std::printf("upload_package: %.2f s, %.1f MiB/s (reading, counting, parsing and sending)\n", upload_s, mib / upload_s);
    std::printf("curl, same chunk bodies: %.2f s, %.1f MiB/s\n", curl_s, mib / curl_s);
    std::printf("ratio upload/curl: %.2f\n", curl_s / upload_s);
    std::printf("resume record, %zu writes alone: %.2f s (overlapped with the requests in the upload)\n", sent.size(),
                resume_s);
    return 0;
}
