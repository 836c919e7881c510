#include "util/instance_lock.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "support/fake_app.h"

using namespace orlenta;
namespace fs = std::filesystem;

namespace {

// Another process that takes the lock and holds it until it is killed.
class Holder {
public:
    explicit Holder(const fs::path& settings_dir) {
        int ready[2];
        if (::pipe(ready) != 0) return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            const InstanceLock lock = try_instance_lock(settings_dir);
            const char answer = lock.held() ? 'y' : 'n';
            (void)!::write(ready[1], &answer, 1);
            for (;;) ::pause();
        }
        ::close(ready[1]);
        char answer = 0;
        held_ = ::read(ready[0], &answer, 1) == 1 && answer == 'y';
        ::close(ready[0]);
    }
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    ~Holder() { kill_hard(); }

    bool held() const { return held_; }
    // As kill -9 would, and waits until the process is gone.
    void kill_hard() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    bool held_ = false;
};

mode_t mode_of(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

}  // namespace

TEST(InstanceLock, IsMadePrivateAndRefusedToASecondProcessUntilTheHolderIsKilled) {
    test::TempDir tmp;
    const fs::path settings = tmp.path / "config" / "com.orlenta.tessavo-extractor";
    const fs::path file = settings / "integrator.lock";

    Holder holder(settings);
    ASSERT_TRUE(holder.held());
    EXPECT_EQ(mode_of(tmp.path / "config"), 0700u);
    EXPECT_EQ(mode_of(settings), 0700u);
    EXPECT_EQ(mode_of(file), 0600u);
    EXPECT_EQ(fs::file_size(file), 0u);

    const InstanceLock busy = try_instance_lock(settings);
    EXPECT_EQ(busy.fault, InstanceLockFault::Busy);
    EXPECT_FALSE(busy.held());
    EXPECT_FALSE(busy.fd.is_open());
    EXPECT_EQ(busy.path, file);
    EXPECT_FALSE(busy.key.empty());
    // Looking again changes nothing: the holder still holds it.
    EXPECT_EQ(try_instance_lock(settings).fault, InstanceLockFault::Busy);

    holder.kill_hard();
    const InstanceLock mine = try_instance_lock(settings);
    EXPECT_TRUE(mine.held());
    EXPECT_TRUE(mine.fd.is_open());
    EXPECT_EQ(mine.key, busy.key);
    EXPECT_EQ(fs::file_size(file), 0u);
    EXPECT_EQ(std::vector<fs::path>(fs::directory_iterator(settings), fs::directory_iterator()),
              std::vector<fs::path>{file});
}

// The lock file deleted or replaced under a running copy: the name no longer stands for the file
// it holds, so a second start would take a fresh lock. The copy takes the lock again on what
// stands there now, or says that it cannot.
TEST(InstanceLock, AFileDeletedOrReplacedIsLockedAgainOrTheCopySaysWhyItCannot) {
    test::TempDir tmp;
    const fs::path settings = tmp.path / "settings";
    const fs::path lock_file = settings / std::string(INSTANCE_LOCK_FILE);
    ASSERT_TRUE(instance_lock_intact());  // none held: nothing to look at
    InstanceLock first = try_instance_lock(settings);
    ASSERT_TRUE(first.held());
    hold_instance_lock(std::move(first));
    EXPECT_TRUE(instance_lock_intact());

    for (const char* how : {"deleted", "replaced"}) {
        SCOPED_TRACE(how);
        if (std::string(how) == "deleted") {
            fs::remove(lock_file);
        } else {
            fs::copy_file(lock_file, settings / "copy");
            fs::rename(settings / "copy", lock_file);
        }
        EXPECT_TRUE(instance_lock_intact());
        // Taken again: a second start finds it held.
        Holder second(settings);
        EXPECT_FALSE(second.held());
    }

    // Replaced, and a second copy took the new file first: this one may not go on as if it held it.
    fs::remove(lock_file);
    Holder second(settings);
    ASSERT_TRUE(second.held());
    auto intact = instance_lock_intact();
    ASSERT_FALSE(intact);
    EXPECT_EQ(intact.error(), "Plik " + lock_file.string() +
                                  " zostal usuniety albo podmieniony i nie moge go zablokowac ponownie: plik trzyma "
                                  "inny proces. Drukowanie wstrzymane, zeby zaden paragon nie wydrukowal sie dwa razy: "
                                  "zakoncz ten program i uruchom go ponownie.");
    hold_instance_lock(InstanceLock{});
}
