// The program's side of one whole install, as a process of its own: the test starts it with an
// installer file, it takes the file as the verified download and asks the install gate to
// install it as the user would. On success the gate ends this process with exit code 0 and the
// installer starts the new version once it is gone.
//
//   install_child CONFIG_DIR INSTALLER_FILE VERSION
#include <cstdio>
#include <fstream>
#include <sstream>

#include "support/fake_app.h"
#include "update/install_gate.h"
#include "util/process_end.h"

namespace {

// The shell's "end the process" is the event loop's exit; here there is none.
class ChildApp : public orlenta::test::FakeApp {
public:
    void exit(int code) override { orlenta::end_process(code); }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace orlenta;
    if (argc != 4) {
        std::fprintf(stderr, "usage: install_child CONFIG_DIR INSTALLER_FILE VERSION\n");
        return 2;
    }
    auto app = std::make_shared<ChildApp>();
    app->config_dir = argv[1];
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    {
        Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
        lock.state() = PendingUpdate{UpdateRelease{argv[3], {}, {}, "", ""}, bytes.str()};
    }
    auto r = try_install_update(app, InstallTrigger::User);
    std::fprintf(stderr, "%s\n", r ? "the gate returned" : r.error().c_str());
    return 3;
}
