// The program's side of one whole install, as a process of its own: the test starts it with an
// installer file, it holds the program's lock as a running copy does, takes the file as the
// verified download and asks the install gate to install it as the user would. On success the
// gate ends this process with exit code 0 and the installer puts the new version in place and
// starts it once this process is gone; when the installer refuses, this process stays, prints
// the update status's message and ends with 3.
//
//   install_child SETTINGS_DIR INSTALLER_FILE VERSION
//
// With ORLENTA_TEST_WATCH and ORLENTA_TEST_WATCH_COPY set, the content of the first file as this
// process ends is written to the second: what the installed program was while the old copy ran.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "support/fake_app.h"
#include "support/test_installer.h"
#include "update/install_gate.h"
#include "util/process_end.h"

namespace {

// The shell's "end the process" is the event loop's exit; here there is none.
class ChildApp : public orlenta::test::FakeApp {
public:
    void exit(int code) override {
        const char* watch = std::getenv("ORLENTA_TEST_WATCH");
        const char* copy = std::getenv("ORLENTA_TEST_WATCH_COPY");
        if (watch && copy) std::ofstream(copy, std::ios::binary) << orlenta::test::file_content(watch);
        orlenta::end_process(code);
    }
};

}  // namespace

int main(int argc, char** argv) {
    using namespace orlenta;
    if (argc != 4) {
        std::fprintf(stderr, "usage: install_child SETTINGS_DIR INSTALLER_FILE VERSION\n");
        return 2;
    }
    auto app = std::make_shared<ChildApp>();
    app->config_dir = argv[1];
    test::ProgramLock running(app->config_dir);
    if (!running.held()) {
        std::fprintf(stderr, "the program's lock is taken\n");
        return 2;
    }
    std::ifstream in(argv[2], std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    {
        Guarded<std::optional<PendingUpdate>>::Lock lock(PENDING_UPDATE());
        lock.state() = PendingUpdate{UpdateRelease{argv[3], {}, {}, "", ""}, bytes.str()};
    }
    auto r = try_install_update(app, InstallTrigger::User);
    std::fprintf(stderr, "%s\n", r ? "the gate returned" : r.error().c_str());
    const UpdateStatus status = update_status_snapshot(*app);
    std::printf("%s\n%s\n", status.state.c_str(), status.message.c_str());
    return 3;
}
