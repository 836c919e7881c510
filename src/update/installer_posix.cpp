#include "update/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <string>
#include <vector>

#include "update/installer_file.h"
#include "util/file_io.h"

extern char** environ;

namespace orlenta {

namespace {

std::filesystem::path private_base(const InstallerStart& how) {
    if (how.base_dir) return *how.base_dir;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && runtime[0] == '/') {
        struct stat st{};
        if (::stat(runtime, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid()) return runtime;
    }
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : tmp;
}

}  // namespace

Status start_installer(const PendingUpdate& update, const InstallerStart& how) {
    // A folder made only for it (mode 0700, exclusive): nobody can plant or swap the file
    // between its writing and its start.
    auto written = write_installer_privately(update, private_base(how));
    if (!written) return fail(written.error());
    const std::string file = written->string();

    std::vector<std::string> args = {"sh", file, "--quiet", "--start", "--remove-self"};
    if (how.wait_for > 0) args.push_back("--wait-pid=" + std::to_string(how.wait_for));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The installer outlives this process: a session of its own, default signal handling, an
    // empty signal mask, and nothing of this process's open files but /dev/null.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    sigdelset(&all, SIGKILL);
    sigdelset(&all, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&files, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&files, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
        remove_installer_folder(*written);
        return fail(os_error_text(rc));
    }
    return {};
}

}  // namespace orlenta
