#pragma once
// Runs a piece of a test as the unprivileged user nobody, in a child process: root, who runs the
// tests, is bound neither by a file's permissions nor by another program's exclusive hold.
#include <grp.h>
#include <pwd.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <utility>

namespace orlenta::test {

// The user and group ids of nobody.
inline std::pair<uid_t, gid_t> nobody_ids() {
    const passwd* nobody = ::getpwnam("nobody");
    return {nobody ? nobody->pw_uid : 65534, nobody ? nobody->pw_gid : 65534};
}

// What `run` gives when nobody runs it.
inline std::string as_nobody(const std::function<std::string()>& run) {
    const auto [uid, gid] = nobody_ids();
    int out[2];
    if (::pipe(out) != 0) return "no pipe";
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(out[0]);
        std::string text;
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            text = std::string("cannot become nobody: ") + std::strerror(errno);
        else
            text = run();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buffer[512];
    ssize_t n;
    while ((n = ::read(out[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    return text;
}

}  // namespace orlenta::test
