#include "update/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <vector>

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

Status write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(os_error_text(errno));
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

void remove_private(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace

Status start_installer(std::string_view bytes, const InstallerStart& how) {
    // mkdtemp makes the folder exclusively, with mode 0700: nobody else can plant or swap the
    // file between its writing and its start.
    std::string templ = (private_base(how) / "orlenta-update-XXXXXX").string();
    if (!::mkdtemp(templ.data())) return fail(os_error_text(errno));
    const std::filesystem::path dir = templ;
    const std::string file = (dir / "installer.sh").string();

    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700);
    if (fd < 0) {
        auto text = os_error_text(errno);
        remove_private(dir);
        return fail(text);
    }
    Status written = write_all(fd, bytes);
    if (written && ::fsync(fd) != 0) written = fail(os_error_text(errno));
    if (::close(fd) != 0 && written) written = fail(os_error_text(errno));
    if (!written) {
        remove_private(dir);
        return written;
    }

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
        remove_private(dir);
        return fail(os_error_text(rc));
    }
    return {};
}

}  // namespace orlenta
