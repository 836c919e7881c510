// One start of the program as far as its device key goes, as a process of its own: its session
// bus (and with it the Secret Service) is the one its environment names, as for a program
// started by the desktop. Loads the key for the connector state in CONFIG_DIR and prints
// "system KEY" or "plik KEY" (KEY the public key), or "error TEXT", a line for each load.
//
//   device_key_child CONFIG_DIR           loads once
//   device_key_child CONFIG_DIR --twice   loads twice, then, after a line on standard input,
//                                         loads until a key comes (or a while has passed) and
//                                         prints the last answer
#include <cstdio>
#include <cstring>
#include <string>

#include "cloud/device_key.h"
#include "support/eventually.h"
#include "support/fake_app.h"

namespace {

std::string load(orlenta::AppHandle& app) {
    auto key = orlenta::load_device_key(app);
    return key ? key->key_storage + " " + key->public_key : "error " + key.error();
}

}  // namespace

int main(int argc, char** argv) {
    using namespace orlenta;
    const bool twice = argc == 3 && std::strcmp(argv[2], "--twice") == 0;
    if (argc != 2 && !twice) {
        std::fprintf(stderr, "usage: device_key_child CONFIG_DIR [--twice]\n");
        return 2;
    }
    test::FakeApp app;
    app.config_dir = argv[1];
    std::printf("%s\n", load(app).c_str());
    if (!twice) return 0;
    std::printf("%s\n", load(app).c_str());
    std::fflush(stdout);
    char line[16];
    if (!std::fgets(line, sizeof line, stdin)) return 1;
    std::string last;
    test::eventually(
        [&] {
            last = load(app);
            return !last.starts_with("error ");
        },
        std::chrono::seconds(30));
    std::printf("%s\n", last.c_str());
    return 0;
}
