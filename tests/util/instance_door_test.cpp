#include "util/instance_door.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <thread>

#include "support/as_nobody.h"
#include "support/env_guard.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"

using namespace orlenta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// A door served on a thread of its own, counting the requests it took; shut at the end.
class ServedDoor {
public:
    explicit ServedDoor(UniqueFd door) : door_(std::move(door)) {
        thread_ = std::thread([this] {
            serve_instance_door(
                door_.get(),
                [this] {
                    ++shown;
                    if (end_while_showing) ending = true;
                },
                [this] { return ending.load(); });
        });
    }
    ~ServedDoor() {
        ::shutdown(door_.get(), SHUT_RDWR);
        thread_.join();
    }
    std::atomic<int> shown{0};
    std::atomic<bool> ending{false};
    // The copy's end begins while the window is asked for.
    std::atomic<bool> end_while_showing{false};

private:
    UniqueFd door_;
    std::thread thread_;
};

// The door's name in the abstract namespace, as a stranger who wants it would work it out.
sockaddr_un abstract_address(const std::string& key, socklen_t& length) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    const std::string name = "orlenta-integrator-" + key + "-" + std::to_string(::geteuid());
    std::memcpy(a.sun_path + 1, name.data(), name.size());
    length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    return a;
}

// A key of this test alone: the abstract namespace is shared by the whole computer.
std::string unique_key(const char* what) { return std::string(what) + "-" + std::to_string(::getpid()); }

struct InstanceDoorTest : ::testing::Test {
    test::TempDir tmp;
    test::EnvGuard env;
    fs::path runtime = tmp.path / "run";
    void SetUp() override {
        fs::create_directory(runtime);
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        env.set("XDG_RUNTIME_DIR", runtime.string());
    }
    std::vector<fs::path> runtime_files() const {
        return {fs::directory_iterator(runtime), fs::directory_iterator()};
    }
};

}  // namespace

TEST_F(InstanceDoorTest, ARequestOfThisUserIsShownAndAnsweredWhereverTheSocketLives) {
    struct Case {
        const char* what;
        std::optional<fs::perms> runtime_perms;  // none: XDG_RUNTIME_DIR unset
        bool socket_file;
    };
    int index = 0;
    for (const Case& c : {Case{"private runtime folder", fs::perms::owner_all, true},
                          Case{"runtime folder others may enter", fs::perms::owner_all | fs::perms::group_exec |
                                                                      fs::perms::others_exec, false},
                          Case{"no runtime folder", std::nullopt, false}}) {
        SCOPED_TRACE(c.what);
        if (c.runtime_perms) {
            fs::permissions(runtime, *c.runtime_perms, fs::perm_options::replace);
            env.set("XDG_RUNTIME_DIR", runtime.string());
        } else {
            env.set("XDG_RUNTIME_DIR", std::nullopt);
        }
        const std::string key = unique_key("shown") + "-" + std::to_string(++index);
        auto door = open_instance_door(key);
        ASSERT_TRUE(door) << door.error();
        EXPECT_EQ(runtime_files().size(), c.socket_file ? 1u : 0u);
        ServedDoor served(std::move(*door));
        EXPECT_EQ(knock_instance_door(key, system_clock(), 10s), KnockAnswer::Shown);
        EXPECT_EQ(served.shown, 1);
        EXPECT_EQ(knock_instance_door(key, system_clock(), 10s), KnockAnswer::Shown);
        EXPECT_EQ(served.shown, 2);
        // A copy whose end began while the window was asked for says that it is ending: the
        // caller is to wait for it, not take the window for shown.
        served.end_while_showing = true;
        EXPECT_EQ(knock_instance_door(key, system_clock(), 10s), KnockAnswer::Ending);
        EXPECT_EQ(served.shown, 3);
        // A copy that is ending says so, and shows no window that is about to go.
        EXPECT_EQ(knock_instance_door(key, system_clock(), 10s), KnockAnswer::Ending);
        EXPECT_EQ(served.shown, 3);
        // Another settings folder has another door.
        EXPECT_EQ(knock_instance_door(key + "-other", system_clock(), 10s), KnockAnswer::NobodyThere);
        fs::remove_all(runtime);
        fs::create_directory(runtime);
    }
}

TEST_F(InstanceDoorTest, AStaleSocketOrASilentSquatterOfThisUserIsHarmless) {
    const std::string key = unique_key("stale");
    {
        // A copy that ended without cleaning up: its socket stays behind and refuses.
        auto gone = open_instance_door(key);
        ASSERT_TRUE(gone) << gone.error();
    }
    ASSERT_EQ(runtime_files().size(), 1u);
    EXPECT_EQ(knock_instance_door(key, system_clock(), 10s), KnockAnswer::NobodyThere);

    // The next holder of the lock takes the name over.
    {
        auto door = open_instance_door(key);
        ASSERT_TRUE(door) << door.error();
        ServedDoor served(std::move(*door));
        EXPECT_EQ(knock_instance_door(key, system_clock(), 10s), KnockAnswer::Shown);
        EXPECT_EQ(served.shown, 1);
    }

    // Something at the name that takes the request and never answers costs the wait, no more.
    auto silent = open_instance_door(key);
    ASSERT_TRUE(silent) << silent.error();
    test::FakeClock clock;
    EXPECT_EQ(knock_instance_door(key, clock, 3s), KnockAnswer::Unanswered);
    EXPECT_GE(clock.elapsed(), 3s);
}

TEST_F(InstanceDoorTest, AnotherUsersSocketIsNotBelievedAndAnotherUserIsNotServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    // In the abstract namespace, where anybody may take a name.
    env.set("XDG_RUNTIME_DIR", std::nullopt);
    const std::string key = unique_key("stranger");
    socklen_t length = 0;
    const sockaddr_un address = abstract_address(key, length);

    // A stranger took the name first: it is never told anything, and this copy goes without a door.
    {
        int report[2];
        ASSERT_EQ(::pipe(report), 0);
        const auto [uid, gid] = test::nobody_ids();
        const pid_t squatter = ::fork();
        if (squatter == 0) {
            ::close(report[0]);
            std::string heard = "not ready";
            const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            if (::setgid(gid) == 0 && ::setuid(uid) == 0 &&
                ::bind(fd, reinterpret_cast<const sockaddr*>(&address), length) == 0 && ::listen(fd, 4) == 0) {
                (void)!::write(report[1], "+", 1);
                pollfd p{fd, POLLIN, 0};
                const int caller = ::poll(&p, 1, 30000) == 1 ? ::accept(fd, nullptr, nullptr) : -1;
                (void)!::send(caller, "shown\n", 6, MSG_NOSIGNAL);
                heard.clear();
                char buffer[64];
                ssize_t n;
                while ((n = ::recv(caller, buffer, sizeof buffer, 0)) > 0) heard.append(buffer, static_cast<std::size_t>(n));
                if (caller < 0) heard = "no caller";
            }
            (void)!::write(report[1], heard.data(), heard.size());
            ::_exit(0);
        }
        ::close(report[1]);
        char ready = 0;
        ASSERT_EQ(::read(report[0], &ready, 1), 1);
        ASSERT_EQ(ready, '+');
        EXPECT_FALSE(open_instance_door(key));
        EXPECT_EQ(knock_instance_door(key, system_clock(), 10s), KnockAnswer::NobodyThere);
        std::string heard;
        char buffer[64];
        ssize_t n;
        while ((n = ::read(report[0], buffer, sizeof buffer)) > 0) heard.append(buffer, static_cast<std::size_t>(n));
        ::close(report[0]);
        ::waitpid(squatter, nullptr, 0);
        EXPECT_EQ(heard, "");
    }

    // A stranger who asks at the copy's own door is turned away unheard.
    auto door = open_instance_door(key);
    ASSERT_TRUE(door) << door.error();
    ServedDoor served(std::move(*door));
    const std::string answer = test::as_nobody([&] {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), length) != 0) return std::string("no connection");
        (void)!::send(fd, "show\n", 5, MSG_NOSIGNAL);
        std::string got = "answer:";
        char buffer[64];
        ssize_t n;
        while ((n = ::recv(fd, buffer, sizeof buffer, 0)) > 0) got.append(buffer, static_cast<std::size_t>(n));
        return got;
    });
    EXPECT_EQ(answer, "answer:");
    EXPECT_EQ(served.shown, 0);
    EXPECT_EQ(knock_instance_door(key, system_clock(), 10s), KnockAnswer::Shown);
    EXPECT_EQ(served.shown, 1);
}
