#include "update/installer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>
#include <string>
#include <vector>

#include "update/installer_file.h"
#include "util/file_io.h"
#include "util/text.h"
#include "util/unique_fd.h"

extern char** environ;

namespace orlenta {

namespace {

using namespace std::chrono_literals;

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

// The descriptor moved above the standard three, where the child's own 0, 1 and 2 cannot land on
// it (a program started with one of them closed gets it back from pipe2).
UniqueFd above_standard(int fd) {
    if (fd < 0 || fd > 2) return UniqueFd(fd);
    UniqueFd moved(::fcntl(fd, F_DUPFD_CLOEXEC, 3));
    ::close(fd);
    return moved;
}

// What the installer writes on its standard error, as far as it matters: the start of it, its
// reason when it stops, and whether a line of its own said that the checks passed. However much
// it writes, only a little is kept.
class InstallerSays {
public:
    void take(std::string_view bytes) {
        for (const char c : bytes) {
            if (kept_.size() < KEPT_BYTES) kept_.push_back(c);
            if (c == '\n') {
                passed_ = passed_ || line_ == INSTALLER_CHECKS_PASSED;
                line_.clear();
            } else if (line_.size() <= INSTALLER_CHECKS_PASSED.size()) {
                line_.push_back(c);
            }
        }
    }
    bool passed() const { return passed_; }
    std::string reason() const { return cut_text(trim_unicode(utf8_lossy(kept_))); }

private:
    static constexpr std::size_t KEPT_BYTES = 16 * 1024;
    std::string kept_;
    std::string line_;
    bool passed_ = false;
};

// Whether the installer has ended; it is left to be reaped, so its process group stays its own
// until then.
bool has_ended(pid_t pid) {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
        if (errno != EINTR) return true;
    return info.si_pid == pid;
}

int reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// Waits until the installer has ended or the deadline has passed; true when it has ended.
bool ends_by(pid_t pid, MonoTime deadline, Clock& clock) {
    while (!has_ended(pid)) {
        if (clock.now() >= deadline) return false;
        clock.sleep(20ms);
    }
    return true;
}

// Ends the installer and whatever it started (a session and process group of their own): asked
// first, so that it clears its work folder away; then whatever is left, at once.
void stop_installer(pid_t pid, Clock& clock) {
    ::kill(-pid, SIGTERM);
    ends_by(pid, clock.now() + 10s, clock);
    ::kill(-pid, SIGKILL);
    reap(pid);
}

// Reads the installer's standard error until it says its checks have passed (success), or ends
// before that (its reason), or the limit passes (it is stopped).
Status await_checks(pid_t pid, const UniqueFd& said, const InstallerStart& how) {
    Clock& clock = *how.clock;
    const MonoTime deadline = clock.now() + how.checks_limit;
    const auto too_slow = [&] {
        stop_installer(pid, clock);
        return fail(fill_placeholder(INSTALLER_TOO_SLOW_TEXT, std::to_string(how.checks_limit.count())));
    };
    InstallerSays says;
    for (bool open = true; open;) {
        const MonoTime now = clock.now();
        if (now >= deadline) return too_slow();
        if (!clock.wait_readable(said.get(), std::chrono::ceil<std::chrono::milliseconds>(deadline - now), {}))
            continue;
        char buf[4096];
        const ssize_t n = ::read(said.get(), buf, sizeof buf);
        if (n > 0) {
            says.take({buf, static_cast<std::size_t>(n)});
            if (says.passed()) return {};
        } else if (n == 0 || errno != EINTR) {
            open = false;
        }
    }
    // It has closed its standard error: it ends.
    if (!ends_by(pid, deadline, clock)) return too_slow();
    const int status = reap(pid);
    // Done with everything it had to do.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    if (std::string reason = says.reason(); !reason.empty()) return fail(std::move(reason));
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return fail(fill_placeholder(INSTALLER_SILENT_TEXT, std::to_string(code)));
}

}  // namespace

Status start_installer(const PendingUpdate& update, const InstallerStart& how) {
    // A folder made only for it (mode 0700, exclusive): nobody can plant or swap the file
    // between its writing and its start.
    auto written = write_installer_privately(update, private_base(how));
    if (!written) return fail(written.error());
    const std::string file = written->string();

    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) {
        const int err = errno;
        remove_installer_folder(*written);
        return fail(os_error_text(err));
    }
    const UniqueFd said = above_standard(ends[0]);
    UniqueFd its_stderr = above_standard(ends[1]);
    if (!said.is_open() || !its_stderr.is_open()) {
        const int err = errno;
        remove_installer_folder(*written);
        return fail(os_error_text(err));
    }

    std::vector<std::string> args = {"sh", file, "--quiet", "--start", "--remove-self", "--report-checks"};
    if (how.wait_for > 0) args.push_back("--wait-pid=" + std::to_string(how.wait_for));
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The installer outlives this process: a session of its own, default signal handling, an
    // empty signal mask, and nothing of this process's open files but /dev/null and the pipe
    // that takes its standard error.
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
    posix_spawn_file_actions_adddup2(&files, its_stderr.get(), 2);
    posix_spawn_file_actions_addclosefrom_np(&files, 3);
    pid_t pid = 0;
    const int rc = ::posix_spawn(&pid, "/bin/sh", &files, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&files);
    posix_spawnattr_destroy(&attr);
    // Only the installer holds the writing end now, so its end shows as the pipe's end.
    its_stderr.reset();
    if (rc != 0) {
        remove_installer_folder(*written);
        return fail(os_error_text(rc));
    }
    Status passed = await_checks(pid, said, how);
    // It removes its copy itself; a stopped one may not have.
    if (!passed) remove_installer_folder(*written);
    return passed;
}

}  // namespace orlenta
