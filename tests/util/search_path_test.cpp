/*
 * Sets the real PATH variable and lays out temporary folders to see what prepend_to_path adds and
 * find_in_path finds. PATH belongs to the whole process, so each test creates its PathGuard before
 * changing it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/fake_app.h"
#include "support/path_guard.h"
#include "util/search_path.h"

using namespace orlenta;
using orlenta::test::PathGuard;

TEST(PrependToPath, Rules) {
    PathGuard guard;
    test::TempDir tmp;
    const auto dir = tmp.path / "Prog";
    std::filesystem::create_directories(dir);
    std::ofstream(tmp.path / "file.txt") << "x";
    const std::string d = dir.string();

    ::unsetenv("PATH");
    prepend_to_path(dir);
    EXPECT_EQ(PathGuard::now(), d);  // no empty piece, which would mean the current folder

    ::setenv("PATH", ("/usr/bin:" + d + ":/bin").c_str(), 1);
    // A folder already listed is neither doubled nor moved to the front.
    prepend_to_path(dir);
    EXPECT_EQ(PathGuard::now(), "/usr/bin:" + d + ":/bin");

    ::setenv("PATH", ("/usr/bin::" + d + "/").c_str(), 1);
    // The listed piece differs by its trailing slash, so the folder is added, and the empty piece
    // stays as it was.
    prepend_to_path(dir);
    EXPECT_EQ(PathGuard::now(), d + ":/usr/bin::" + d + "/");

    ::setenv("PATH", "/usr/bin", 1);
    // Only an existing folder is added.
    prepend_to_path(tmp.path / "missing");
    prepend_to_path(tmp.path / "file.txt");
    EXPECT_EQ(PathGuard::now(), "/usr/bin");
}

TEST(PrependToPath, FindInPathSkipsEmptyPieces) {
    PathGuard guard;
    test::TempDir a, b;
    std::ofstream(b.path / "libfbclient.so.2") << "x";
    std::filesystem::create_directories(a.path / "libfbclient.so.2");  // a folder of that name is no library
    ::setenv("PATH", (":" + a.path.string() + "::" + b.path.string()).c_str(), 1);
    EXPECT_EQ(find_in_path("libfbclient.so.2"), b.path / "libfbclient.so.2");
    EXPECT_FALSE(find_in_path("nothing.so"));
}
