// One start of the program as far as its device key goes, as a process of its own: its session
// bus (and with it the Secret Service) is the one its environment names, as for a program
// started by the desktop. Loads the key for the connector state in CONFIG_DIR and prints
// "system KEY" or "plik KEY" (KEY the public key), or "error TEXT".
//
//   device_key_child CONFIG_DIR
#include <cstdio>

#include "cloud/device_key.h"
#include "support/fake_app.h"

int main(int argc, char** argv) {
    using namespace orlenta;
    if (argc != 2) {
        std::fprintf(stderr, "usage: device_key_child CONFIG_DIR\n");
        return 2;
    }
    test::FakeApp app;
    app.config_dir = argv[1];
    auto key = load_device_key(app);
    if (key) std::printf("%s %s\n", key->key_storage.c_str(), key->public_key.c_str());
    else std::printf("error %s\n", key.error().c_str());
    return 0;
}
