#include "util/file_io.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>

#include "support/fake_app.h"
#include "util/unique_fd.h"

using namespace orlenta;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A copy takes the whole source whatever was read of it before, and lands like a written file:
// over a link planted at its name, never through it, with nothing left beside it.
TEST(WholeFiles, ACopyTakesTheSourceFromItsStartAndReplacesALinkAtItsName) {
    test::TempDir dir;
    std::ofstream(dir.path / "source") << "whole content";
    std::ofstream(dir.path / "victim") << "untouched";
    const fs::path out = dir.path / "out";
    fs::create_directories(out);
    fs::create_symlink(dir.path / "victim", out / "copy");

    UniqueFd source(::open((dir.path / "source").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(source.is_open());
    char first[5];
    ASSERT_EQ(::read(source.get(), first, sizeof first), 5);
    ASSERT_TRUE(copy_file_whole(source.get(), out / "copy", 0600));

    EXPECT_FALSE(fs::is_symlink(out / "copy"));
    EXPECT_EQ(test::file_content(out / "copy"), "whole content");
    EXPECT_EQ(fs::status(out / "copy").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(test::file_content(dir.path / "victim"), "untouched");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"copy"});

    // A source that cannot be read: its error, and the earlier copy stays.
    UniqueFd unreadable(::open("/proc/self/mem", O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(unreadable.is_open());
    auto failed = copy_file_whole(unreadable.get(), out / "copy", 0600);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), os_error_text(EIO));
    EXPECT_EQ(test::file_content(out / "copy"), "whole content");
    EXPECT_EQ(names_in(out), std::vector<std::string>{"copy"});
}
