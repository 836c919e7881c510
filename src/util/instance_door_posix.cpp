#include "util/instance_door.h"

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "util/file_io.h"

namespace orlenta {

namespace {

constexpr std::string_view SHOW_REQUEST = "show\n";
constexpr std::string_view SHOWN_ANSWER = "shown\n";
constexpr std::string_view ENDING_ANSWER = "ending\n";
constexpr std::size_t LONGEST_ANSWER = std::max(SHOWN_ANSWER.size(), ENDING_ANSWER.size());

struct DoorAddress {
    sockaddr_un addr{};
    socklen_t length = 0;
    std::string file;  // empty in the abstract namespace
    std::string shown;  // for messages
};

// $XDG_RUNTIME_DIR when it is a folder of this user that nobody else may enter: there nobody
// else can take the socket's name first.
std::optional<std::string> private_runtime_dir() {
    const char* dir = std::getenv("XDG_RUNTIME_DIR");
    if (!dir || dir[0] != '/') return std::nullopt;
    struct stat st {};
    if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
        return std::nullopt;
    return std::string(dir);
}

Result<DoorAddress> door_address(std::string_view key) {
    DoorAddress a;
    a.addr.sun_family = AF_UNIX;
    const std::string name = "orlenta-integrator-" + std::string(key);
    constexpr std::size_t room = sizeof a.addr.sun_path;
    if (auto dir = private_runtime_dir()) {
        const std::string file = *dir + "/" + name + ".sock";
        if (file.size() < room) {
            std::memcpy(a.addr.sun_path, file.data(), file.size());
            a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + file.size() + 1);
            a.file = a.shown = file;
            return a;
        }
    }
    // Elsewhere the user's id is in the name, so that two users' copies never meet by chance.
    const std::string abstract = name + "-" + std::to_string(::geteuid());
    if (abstract.size() + 1 > room) return fail("the name of the socket is too long");
    std::memcpy(a.addr.sun_path + 1, abstract.data(), abstract.size());
    a.length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + abstract.size());
    a.shown = "@" + abstract;
    return a;
}

bool peer_is_this_user(int fd) {
    ucred peer{};
    socklen_t size = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && size == sizeof peer && peer.uid == ::geteuid();
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

}  // namespace

Result<UniqueFd> open_instance_door(std::string_view key) {
    auto address = door_address(key);
    if (!address) return fail(address.error());
    UniqueFd door(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!door.is_open()) return fail(os_error_text(errno));
    if (!address->file.empty()) {
        struct stat st {};
        if (::lstat(address->file.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(address->file.c_str());
    }
    if (::bind(door.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0 ||
        ::listen(door.get(), 8) != 0)
        return fail(address->shown + ": " + os_error_text(errno));
    return door;
}

void serve_instance_door(int door, const std::function<void()>& on_show, const std::function<bool()>& ending) {
    for (;;) {
        UniqueFd caller(::accept4(door, nullptr, nullptr, SOCK_CLOEXEC));
        if (!caller.is_open()) {
            if (errno == EINTR || errno == ECONNABORTED) continue;
            // Out of descriptors or memory for a moment: the next caller may fare better.
            if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
                ::poll(nullptr, 0, 100);
                continue;
            }
            return;
        }
        if (!peer_is_this_user(caller.get())) continue;
        const timeval limit{1, 0};
        ::setsockopt(caller.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ::setsockopt(caller.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
        std::string request;
        char buffer[8];
        while (request.size() < SHOW_REQUEST.size() && request.find('\n') == std::string::npos) {
            const ssize_t n = ::recv(caller.get(), buffer, std::min(sizeof buffer, SHOW_REQUEST.size() - request.size()), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            request.append(buffer, static_cast<std::size_t>(n));
        }
        if (request != SHOW_REQUEST) continue;
        // The caller may have given up waiting: that costs nothing here.
        if (ending()) {
            send_all(caller.get(), ENDING_ANSWER);
            continue;
        }
        on_show();
        // The end may have begun while the window was asked for (the window loop may have
        // returned without showing it): the caller is to wait for this copy, not give up on it.
        send_all(caller.get(), ending() ? ENDING_ANSWER : SHOWN_ANSWER);
    }
}

KnockAnswer knock_instance_door(std::string_view key, Clock& clock, std::chrono::milliseconds wait) {
    auto address = door_address(key);
    if (!address) return KnockAnswer::NobodyThere;
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.is_open()) return KnockAnswer::NobodyThere;
    // Refused: a socket left behind by a copy that has ended. Would block: a full queue.
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address->addr), address->length) != 0)
        return KnockAnswer::NobodyThere;
    if (!peer_is_this_user(fd.get())) return KnockAnswer::NobodyThere;
    if (!send_all(fd.get(), SHOW_REQUEST)) return KnockAnswer::Unanswered;
    const MonoTime end = clock.now() + wait;
    std::string answer;
    while (answer.size() < LONGEST_ANSWER && answer.find('\n') == std::string::npos) {
        char buffer[8];
        const ssize_t n = ::recv(fd.get(), buffer, std::min(sizeof buffer, LONGEST_ANSWER - answer.size()), 0);
        if (n > 0) {
            answer.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) break;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - clock.now());
        if (left.count() <= 0) break;
        clock.wait_readable(fd.get(), left, {});
    }
    if (answer == SHOWN_ANSWER) return KnockAnswer::Shown;
    if (answer == ENDING_ANSWER) return KnockAnswer::Ending;
    return KnockAnswer::Unanswered;
}

}  // namespace orlenta
