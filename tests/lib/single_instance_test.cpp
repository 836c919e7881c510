/*
 * Tries claims on a settings folder from the first start to the refused one. A claim takes a lock
 * in that folder and opens a door, a socket at which a later start asks the running copy to show
 * its window. A later start that finds the lock held goes to the door, and what it hears there
 * decides whether it ends, waits or takes over. Fake clocks make the long waits pass at once,
 * while sockets, files and threads are real. Where a thread serves a door, the door is shut down
 * first, then the thread joined, and the descriptor closed last.
 */
#include "lib/single_instance.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <fstream>
#include <thread>

#include "support/as_nobody.h"
#include "support/env_guard.h"
#include "support/fake_app.h"
#include "support/fake_clock.h"
#include "util/instance_door.h"
#include "util/process_end.h"

using namespace orlenta;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

// The claim's texts are compared whole, so the refusals below share this ending and differ in the
// cause before it.
const std::string REFUSED_END = ". Program nie uruchomi drukowania ani wysylki, dopoki tego nie naprawisz.";

// Every path under `dir`, with the content of each regular file.
std::map<std::string, std::string> tree(const fs::path& dir) {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const auto name = fs::relative(e.path(), dir).string();
        // The link check is needed because is_regular_file() follows links. Links, folders and
        // FIFOs map to an empty text, so a FIFO is never opened here; a write through a link shows
        // at its target if that lies under `dir`.
        out[name] = e.is_regular_file() && !e.is_symlink() ? test::file_content(e.path()) : "";
    }
    return out;
}

// The settings folder is not made here, so a test that needs it beforehand has to create it. The
// paths are built from one another, which makes the order of the members matter: `lock_file` needs
// `settings`, and both folders need `tmp`.
struct SingleInstance : ::testing::Test {
    test::TempDir tmp;
    test::EnvGuard env;
    fs::path runtime = tmp.path / "run";
    fs::path settings = tmp.path / "config" / "com.orlenta.tessavo-extractor";
    fs::path lock_file = settings / "integrator.lock";
    void SetUp() override {
        fs::create_directory(runtime);
        // The XDG rules want the runtime folder open to its owner alone; replacing the mode gives
        // 0700 whatever the umask left.
        fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
        env.set("XDG_RUNTIME_DIR", runtime.string());
    }
    bool runtime_empty() const { return fs::is_empty(runtime); }
};

// The running copy's window thread, as far as a request to show the main window needs it.
struct RunningCopy {
    std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
    std::shared_ptr<test::FakeWindow> main = std::make_shared<test::FakeWindow>();
    // Borrowed from a claim, which has to outlive this object.
    int door;
    std::thread serving;
    explicit RunningCopy(int door) : door(door) {
        app->windows["main"] = main;
        // Started last, so that a request that comes at once already finds the window under
        // "main".
        serving = std::thread([body = show_request_thread(door).body, handle = AppHandlePtr(app)] { body(handle); });
    }
    ~RunningCopy() {
        ::shutdown(door, SHUT_RDWR);
        // The shutdown above is what lets the serving thread return; without it this join would
        // not end. The descriptor stays open for the claim that owns it.
        serving.join();
    }
};

// Pauses take no time (`fake.on_sleep` sees each); the answer at the door comes in real time.
struct AnswerClock final : Clock {
    test::FakeClock fake;
    MonoTime now() override { return fake.now(); }
    WallTime wall_now() override { return fake.wall_now(); }
    void sleep(std::chrono::steady_clock::duration d) override { fake.sleep(d); }
    std::optional<int> local_hour() override { return fake.local_hour(); }
    // Waits in real time on the real descriptor, and the fake time stands still meanwhile. A
    // hang-up counts as readable, as poll reports it too; a timeout and a failed poll both give
    // false.
    bool wait_readable(int fd, std::chrono::milliseconds timeout, IoTraffic) override {
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, static_cast<int>(timeout.count())) > 0;
    }
};

// The one message a waiting start passes to its callback while the other copy ends.
std::string ending_told(const fs::path& settings) {
    return "Integrator Orlenta konczy prace dla folderu ustawien " + settings.string() +
           " (dokancza drukowany paragon); czekam, az sie zakonczy, i uruchamiam go.";
}

}  // namespace

TEST_F(SingleInstance, ASecondStartShowsTheRunningCopysMainWindowAndEndsHavingWrittenNothing) {
    InstanceClaim first = claim_single_instance(settings, system_clock());
    ASSERT_EQ(first.outcome, InstanceClaim::Outcome::First) << first.text;
    EXPECT_TRUE(first.lock.held());
    ASSERT_TRUE(first.door.is_open()) << first.text;
    EXPECT_EQ(first.text, "");
    // Declared after `first`, so it is destroyed before it: the thread is joined while the door is
    // still open.
    RunningCopy running(first.door.get());
    // Taken after the first claim has made its folder and lock file, so that a difference later
    // can come from the second start alone.
    const auto before = tree(tmp.path / "config");

    const InstanceClaim second = claim_single_instance(settings, system_clock());
    EXPECT_EQ(second.outcome, InstanceClaim::Outcome::Second);
    EXPECT_EQ(second.text, "Integrator Orlenta juz dziala dla folderu ustawien " + settings.string() + ": pokazano jego okno.");
    EXPECT_FALSE(second.lock.held());
    EXPECT_FALSE(second.door.is_open());
    // As "Pokaż" in the tray menu shows it, on the window thread.
    EXPECT_EQ(running.main->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
    // Read as soon as the second claim returns, so the window has to be shown before the answer
    // goes out at the door.
    EXPECT_EQ(running.app->main_runs, 1);
    EXPECT_EQ(tree(tmp.path / "config"), before);
}

TEST_F(SingleInstance, AHeldLockWithoutAnAnsweringCopyIsTriedForAWhileAndALockHeldForAMomentIsWaitedFor) {
    // Takes the lock without serving a door. The door opened in the block below closes at the end
    // of that block, so the claims after it meet a held lock and nobody who answers.
    InstanceLock held = try_instance_lock(settings);
    ASSERT_TRUE(held.held());
    {
        // The socket of a copy that has ended: it refuses, and the start keeps trying the lock.
        auto gone = open_instance_door(held.key);
        ASSERT_TRUE(gone) << gone.error();
    }
    // The whole temporary folder this time, so that the runtime folder is compared as well.
    const auto before = tree(tmp.path);

    test::FakeClock clock;
    const InstanceClaim given_up = claim_single_instance(settings, clock);
    EXPECT_EQ(given_up.outcome, InstanceClaim::Outcome::Second);
    EXPECT_EQ(given_up.text, "Integrator Orlenta juz dziala dla folderu ustawien " + settings.string() + " (plik " +
                                 lock_file.string() + " jest zablokowany).");
    // Fake time moves with the pauses, so this measures how long the start kept trying: the full
    // patience, and less than 200 ms beyond it.
    EXPECT_GE(clock.elapsed(), INSTANCE_LOCK_PATIENCE);
    EXPECT_LT(clock.elapsed(), INSTANCE_LOCK_PATIENCE + 200ms);
    EXPECT_EQ(tree(tmp.path), before);

    // A script that looks at the lock holds it only for a moment: the start waits and runs.
    test::FakeClock later;
    // Runs inside the claim's own pauses, on the same thread. Closing the descriptor lets the lock
    // go once 500 ms of fake time have passed, and a later try has to get it.
    later.on_sleep = [&](auto) {
        if (later.elapsed() >= 500ms) held.fd.reset();
    };
    const InstanceClaim claim = claim_single_instance(settings, later);
    EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::First) << claim.text;
    EXPECT_TRUE(claim.lock.held());
    // The door of the ended copy was for the same folder, and what it left must not keep the new
    // copy from opening its own.
    EXPECT_TRUE(claim.door.is_open()) << claim.text;
    EXPECT_EQ(claim.text, "");
}

// "Zakończ" chosen a moment ago: the copy finishes its receipt and answers that it is ending. The
// new start says so, waits for it to go, and runs; a copy that does not go within its own ending
// limit leaves the start to end as a second copy.
TEST_F(SingleInstance, AStartThatFindsACopyEndingWaitsForItAndRuns) {
    // Both rounds use the same settings folder. The claims are local to the loop body, so the
    // second round starts with the lock free.
    for (bool goes : {true, false}) {
        SCOPED_TRACE(goes ? "the copy goes" : "the copy stays");
        InstanceClaim first = claim_single_instance(settings, system_clock());
        ASSERT_EQ(first.outcome, InstanceClaim::Outcome::First) << first.text;
        std::atomic<int> shown{0};
        // The second callback says that the copy is ending, the first counts windows shown.
        // `shown` is captured by reference, so the thread has to be joined before the round ends.
        std::thread serving([door = first.door.get(), &shown] {
            serve_instance_door(door, [&shown] { ++shown; }, [] { return true; });
        });
        AnswerClock clock;
        test::FakeClock& fake = clock.fake;
        fake.on_sleep = [&](auto) {
            // In the first round the copy lets its lock go after 20 s of fake time, and the start
            // has to notice within one second more. In the second round it keeps the lock
            // throughout.
            if (goes && fake.elapsed() >= 20s) first.lock.fd.reset();
        };
        std::vector<std::string> told;
        const InstanceClaim claim =
            claim_single_instance(settings, clock, INSTANCE_LOCK_PATIENCE, [&](const std::string& t) { told.push_back(t); });
        ::shutdown(first.door.get(), SHUT_RDWR);
        serving.join();
        // Told once, however many pauses the wait took.
        EXPECT_EQ(told, std::vector<std::string>{ending_told(settings)});
        // A copy that is ending is not asked to show its window, whether it goes in time or not.
        EXPECT_EQ(shown, 0);
        if (goes) {
            EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::First) << claim.text;
            EXPECT_TRUE(claim.lock.held());
            EXPECT_LT(fake.elapsed(), 21s);
        } else {
            // The text differs from the one for a copy that merely holds the lock: it says that
            // the copy is still ending and that no second one is started.
            EXPECT_EQ(claim.outcome, InstanceClaim::Outcome::Second);
            EXPECT_EQ(claim.text, "Integrator Orlenta nadal konczy prace dla folderu ustawien " + settings.string() +
                                      "; nie uruchamiam drugiej kopii.");
            EXPECT_GE(fake.elapsed(), PROCESS_END_LIMIT);
        }
    }
}

// Two starts while one copy ends: both are told it is ending and wait. Once it has gone, one of
// them takes the lock and runs; the other finds that new copy at the door and has its main window
// shown, as a start does while a copy runs, instead of waiting out the ending's limit.
TEST_F(SingleInstance, TheSecondOfTwoStartsDuringOneEndingShowsTheNewCopysWindow) {
    InstanceClaim ending = claim_single_instance(settings, system_clock());
    ASSERT_EQ(ending.outcome, InstanceClaim::Outcome::First) << ending.text;
    std::atomic<int> shown_by_ending{0};
    std::thread ending_door([door = ending.door.get(), &shown_by_ending] {
        serve_instance_door(door, [&shown_by_ending] { ++shown_by_ending; }, [] { return true; });
    });

    // A pause of a start lasts until the test's next step, until the new copy serves its door.
    enum Step { Ending, Gone, Serving };
    std::mutex mu;
    std::condition_variable cv;
    Step step = Ending;
    int pausing = 0;
    // Each start has its own clock, so its fake time counts its own pauses. `claim` and `done` are
    // written under `mu`; `told` belongs to the start's thread until that is joined.
    struct Start {
        AnswerClock clock;
        std::vector<std::string> told;
        InstanceClaim claim;
        bool done = false;
        std::thread thread;
    };
    std::array<Start, 2> starts;
    for (Start& start : starts) {
        start.clock.fake.on_sleep = [&](auto) {
            std::unique_lock lock(mu);
            // Remembers the step in which the pause began and sleeps until it changes. A start
            // that pauses in Ending goes on at Gone, and if it pauses again there, it goes on at
            // Serving. From then on pauses return at once.
            const Step began = step;
            if (began == Serving) return;
            ++pausing;
            cv.notify_all();
            cv.wait(lock, [&] { return step != began; });
            --pausing;
        };
        start.thread = std::thread([&, s = &start] {
            // Made without holding `mu`, because the pauses inside the claim take it themselves;
            // holding it here would deadlock.
            InstanceClaim claim = claim_single_instance(settings, s->clock, INSTANCE_LOCK_PATIENCE,
                                                        [s](const std::string& t) { s->told.push_back(t); });
            std::lock_guard lock(mu);
            s->claim = std::move(claim);
            s->done = true;
            cv.notify_all();
        });
    }
    // Both were told that the copy ends, and wait for it.
    {
        std::unique_lock lock(mu);
        // The copy may go only when both starts sit in a pause. Otherwise a slow one could find
        // the lock already free and would never be told of the ending.
        cv.wait(lock, [&] { return pausing == 2; });
    }
    ::shutdown(ending.door.get(), SHUT_RDWR);
    ending_door.join();
    // The old door is closed before the lock is let go, so whoever gets the lock does not meet the
    // old copy's door still open.
    ending.door.reset();
    ending.lock.fd.reset();
    Start* runs = nullptr;
    {
        std::unique_lock lock(mu);
        step = Gone;
        cv.notify_all();
        // One start is enough to wait for: the other cannot get the lock, and the new copy does
        // not answer at its door until RunningCopy is made below.
        cv.wait(lock, [&] { return starts[0].done || starts[1].done; });
        runs = starts[0].done ? &starts[0] : &starts[1];
    }
    Start& other = runs == &starts[0] ? starts[1] : starts[0];
    EXPECT_EQ(runs->claim.outcome, InstanceClaim::Outcome::First) << runs->claim.text;
    EXPECT_TRUE(runs->claim.lock.held());
    // Declared after `starts`, so its thread is joined before the claim that owns the door is
    // destroyed. A closed door is reported without leaving the test, because returning now would
    // destroy a thread that can still be joined and end the whole program.
    std::optional<RunningCopy> running;
    if (runs->claim.door.is_open()) running.emplace(runs->claim.door.get());
    else ADD_FAILURE() << runs->claim.text;
    {
        std::lock_guard lock(mu);
        // Set after the new copy has begun to serve, so a start that wakes from its pause finds
        // somebody at the door.
        step = Serving;
        cv.notify_all();
    }
    other.thread.join();
    runs->thread.join();

    EXPECT_EQ(other.claim.outcome, InstanceClaim::Outcome::Second);
    EXPECT_EQ(other.claim.text,
              "Integrator Orlenta juz dziala dla folderu ustawien " + settings.string() + ": pokazano jego okno.");
    EXPECT_FALSE(other.claim.lock.held());
    // Shows that the start turned to the new copy and did not sit out the limit meant for the one
    // that was ending.
    EXPECT_LT(other.clock.fake.elapsed(), PROCESS_END_LIMIT);
    if (running) {
        EXPECT_EQ(running->main->calls, (std::vector<std::string>{"show", "unminimize", "focus"}));
        EXPECT_EQ(running->app->main_runs, 1);
    }
    EXPECT_EQ(shown_by_ending, 0);
    for (const Start& start : starts) EXPECT_EQ(start.told, std::vector<std::string>{ending_told(settings)});
}

TEST_F(SingleInstance, ALockFileThatCannotBeTakenSaysWhyStartsNothingAndWritesNothingThroughALink) {
    const bool root = ::geteuid() == 0;
    const auto [nobody_uid, nobody_gid] = test::nobody_ids();
    // A folder that the user who runs the claim owns: nobody when the tests run as root, whose
    // permissions are not checked.
    auto own = [&](const fs::path& p) {
        // lchown changes a link itself and leaves its target alone.
        if (root) (void)!::lchown(p.c_str(), nobody_uid, nobody_gid);
    };
    // The child can hand back only a text, so the outcome's number, "door " if a door is open, and
    // the message are joined into one. A refusal that left a door open would therefore fail the
    // comparison.
    auto claim_as_user = [&](const fs::path& dir) {
        auto claim = [dir] {
            const InstanceClaim c = claim_single_instance(dir, system_clock());
            return std::to_string(static_cast<int>(c.outcome)) + (c.door.is_open() ? "door " : "") + c.text;
        };
        return root ? test::as_nobody(claim) : claim();
    };
    const std::string refused = std::to_string(static_cast<int>(InstanceClaim::Outcome::Refused));
    const fs::path outside = tmp.path / "outside";
    fs::create_directories(outside);

    // `plant` puts the obstacle into a fresh settings folder; `cause` is the part of the message
    // between the lock's path and the common ending.
    struct Case {
        std::string what;
        std::function<void()> plant;
        std::string cause;
    };
    const fs::path lock = lock_file;
    const std::vector<Case> cases = {
        {"a link to a file", [&] { std::ofstream(outside / "bashrc") << "keep"; fs::create_symlink(outside / "bashrc", lock); },
         "w jego miejscu jest dowiazanie (link), a nie zwykly plik"},
        {"a link to nothing yet", [&] { fs::create_symlink(outside / "planted", lock); },
         "w jego miejscu jest dowiazanie (link), a nie zwykly plik"},
        {"a folder", [&] { fs::create_directory(lock); }, "w jego miejscu jest folder, a nie zwykly plik"},
        {"a FIFO", [&] {
             ::mkfifo(lock.c_str(), 0600);
             // Given to nobody, so that the refusal is for the kind of file and not for its owner,
             // which is a cause of its own further down.
             own(lock);
         },
         "w jego miejscu nie ma zwyklego pliku"},
        {"a file that may not be written", [&] {
             std::ofstream(lock) << "";
             fs::permissions(lock, fs::perms::owner_read, fs::perm_options::replace);
             own(lock);
         },
         "brak uprawnien (Permission denied (os error 13))"},
        {"a folder that may not be written", [&] {
             // Reading and entering stay allowed, so the folder can still be listed for the
             // comparison, but no lock file can be made in it.
             fs::permissions(settings, fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
         },
         "brak uprawnien (Permission denied (os error 13))"},
        {"a settings folder that is a file", [&] {
             fs::remove(settings);
             std::ofstream(settings) << "";
         },
         "Not a directory (os error 20)"},
        {"a settings folder that cannot be made", [&] {
             fs::remove(settings);
             // The settings folder is removed first, since without write permission on the parent
             // a user other than root could no longer remove it.
             fs::permissions(settings.parent_path(), fs::perms::owner_read | fs::perms::owner_exec, fs::perm_options::replace);
         },
         "nie moge utworzyc folderu " + settings.string() + " (brak uprawnien (Permission denied (os error 13)))"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case starts from new folders, so nothing planted by the one before is left.
        fs::remove_all(tmp.path / "config");
        fs::remove_all(outside);
        fs::create_directories(settings);
        fs::create_directories(outside);
        own(tmp.path / "config");
        own(settings);
        c.plant();
        // Taken after planting, so the obstacle itself belongs to the expected state.
        const auto before = tree(tmp.path);
        EXPECT_EQ(claim_as_user(settings), refused + "Nie moge zablokowac pliku " + lock.string() + ": " + c.cause + REFUSED_END);
        EXPECT_EQ(tree(tmp.path), before);
        EXPECT_TRUE(runtime_empty());
        fs::permissions(tmp.path / "config", fs::perms::owner_all, fs::perm_options::replace);
        // Gives back the permissions a case took away, or a user other than root could not clear
        // the folders for the next one. In two cases the settings folder is a file or missing,
        // hence the check.
        if (fs::is_directory(settings)) fs::permissions(settings, fs::perms::owner_all, fs::perm_options::replace);
    }

    if (root) {
        // Root may write any file, but not one of another user's.
        fs::remove_all(tmp.path / "config");
        fs::create_directories(settings);
        std::ofstream(lock) << "";
        (void)!::chown(lock.c_str(), nobody_uid, nobody_gid);
        // Made in the test's own process, still as root, unlike the cases above.
        const InstanceClaim c = claim_single_instance(settings, system_clock());
        EXPECT_EQ(c.outcome, InstanceClaim::Outcome::Refused);
        EXPECT_EQ(c.text, "Nie moge zablokowac pliku " + lock.string() + ": plik nalezy do innego uzytkownika" + REFUSED_END);
    }
}

// The folder comes from XDG_CONFIG_HOME and the program's identifier. With neither that variable
// nor HOME set there is no folder to name, so the message gives the bare file name and the reason.
TEST_F(SingleInstance, TheProgramsLockIsInItsSettingsFolder) {
    test::FakeClock clock;
    env.set("XDG_CONFIG_HOME", (tmp.path / "config").string());
    const InstanceClaim claim = claim_settings_folder("com.orlenta.tessavo-extractor", clock);
    ASSERT_EQ(claim.outcome, InstanceClaim::Outcome::First) << claim.text;
    EXPECT_EQ(claim.lock.path, lock_file);

    env.set("XDG_CONFIG_HOME", std::nullopt);
    env.set("HOME", std::nullopt);
    EXPECT_EQ(claim_settings_folder("com.orlenta.tessavo-extractor", clock).text,
              "Nie moge zablokowac pliku integrator.lock: nie wiadomo, gdzie jest folder ustawien (the home folder is not "
              "known (HOME is not set))" + REFUSED_END);
}
