// The list of warnings for the staff on disk: a file that cannot be read or written (a folder or a
// link at its name, damaged content, a full disk) costs the list, never a receipt, is said in the
// list itself, and nothing is written through a link.
#include <gtest/gtest.h>

#include "fiscal/worker/fiscal_warnings.h"
#include "fiscal_job_fixture.h"
#include "util/file_io.h"

using namespace orlenta;
using namespace orlenta::test;

namespace {

using FiscalWarnings = FiscalJobTest;

const std::string NOT_READ = "Nie moge odczytac listy ostrzezen (fiscal_warnings.json): ";
const std::string NOT_WRITTEN = "Nie moge zapisac listy ostrzezen (fiscal_warnings.json): ";

std::string text_of(const FiscalStatus& s, const std::string& id) {
    for (const auto& w : s.warnings)
        if (w.id == id) return w.text;
    return "";
}

}  // namespace

TEST_F(FiscalWarnings, AFileThatCannotBeReadOrWrittenIsSaidInTheListAndNothingGoesThroughALink) {
    const auto file = dir.path / FISCAL_WARNINGS_FILE;
    const auto elsewhere = dir.path / "elsewhere.json";
    struct Case {
        const char* what;
        std::function<void()> plant;
        bool written;  // whether a new warning is kept on disk all the same
    };
    const std::vector<Case> cases = {
        {"a folder", [&] { std::filesystem::create_directory(file); }, false},
        {"a link", [&] {
             ASSERT_TRUE(write_file_whole(elsewhere, R"({"warnings":[]})", 0600));
             std::filesystem::create_symlink(elsewhere, file);
         },
         true},
        {"damaged content", [&] { ASSERT_TRUE(write_file_whole(file, R"({"warnings":[{"id":)", 0600)); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(file);
        c.plant();
        start_again();
        EXPECT_TRUE(text_of(status(), "warnings-file").starts_with(NOT_READ)) << text_of(status(), "warnings-file");

        raise_fiscal_warning(app, "uncertain:j-1", "P/1", "Sprawdz paragon P/1.");
        EXPECT_EQ(text_of(status(), "uncertain:j-1"), "Sprawdz paragon P/1.");
        const std::string about_file = text_of(status(), "warnings-file");
        if (c.written) {
            EXPECT_EQ(about_file, "");
            EXPECT_NE(read_file_bounded(file, 1 << 20).value_or("").find("uncertain:j-1"), std::string::npos);
        } else {
            EXPECT_TRUE(about_file.starts_with(NOT_WRITTEN)) << about_file;
        }
        EXPECT_FALSE(std::filesystem::is_symlink(file));
        if (std::filesystem::exists(elsewhere))
            EXPECT_EQ(read_file_bounded(elsewhere, 1 << 20).value_or(""), R"({"warnings":[]})");
        std::filesystem::remove(elsewhere);
    }
}
