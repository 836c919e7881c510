/*
 * Checks how export files are created, filled and closed, from the exact bytes of a record line to
 * what is left on disk when writing fails. Writes pass through a buffer, so a write may succeed
 * and the failure appear later, at a flush or a further write. The tests therefore compare the
 * accepted lines with the bytes read back through a separate stream. The manifest, written by
 * write_package_file, is held to a stricter rule: it is complete or absent, with no temporary file
 * left beside it.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "commands/package.h"
#include "extract/output_file.h"
#include "extract/record.h"
#include "support/export_helpers.h"
#include "support/fake_app.h"
#include "support/small_disk.h"

using namespace orlenta;

namespace {

// Reads in binary mode so that bytes are compared unchanged. A file that cannot be opened also
// gives an empty string, so an empty result does not prove that the file exists.
std::string read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

// The outer keys have a fixed order, while the keys inside data come out sorted by byte: _first
// precedes alpha because the underscore sorts before lower-case letters. NaN has no JSON form and
// is written as null. Control characters are escaped, but the slash and the Polish letters stay as
// they are.
TEST(RecordLine, ExactBytes) {
    test::TempDir tmp;
    auto out = create_output_file(tmp.path, "x.ndjson");
    ASSERT_TRUE(out);
    ExtractRecord a;
    a.entity = "visit";
    a.source_id = "12";
    a.data = {{"zeta", 1}, {"alpha", {{"b", true}, {"a", nullptr}}}, {"list", {3, "x", 2.5}},
              {"text", "tab\tnl\nu\x01 \"q\" \\ / Łódź"}, {"_first", -7}, {"price_net", "1.00"}, {"price_gross", "1.23"},
              {"nan", std::nan("")}};
    ExtractRecord b;
    b.entity = "animal";
    b.source_id = "a\"1";
    // Set but empty, which is not the same as unset: record b gets the key with an empty text,
    // record a gets no key at all.
    b.source_changed_at = "";
    b.is_deleted = true;
    ASSERT_TRUE(write_record_line(**out, a));
    ASSERT_TRUE(write_record_line(**out, b));
    close_output_file(**out);
    EXPECT_EQ(read(tmp.path / "x.ndjson"),
              R"({"entity":"visit","source_system":"tessavo","source_id":"12","is_deleted":false,"data":{"_first":-7,"alpha":{"a":null,"b":true},"list":[3,"x",2.5],"nan":null,"price_gross":"1.23","price_net":"1.00","text":"tab\tnl\nu\u0001 \"q\" \\ / Łódź","zeta":1}})"
              "\n"
              R"({"entity":"animal","source_system":"tessavo","source_id":"a\"1","source_changed_at":"","is_deleted":true,"data":{}})"
              "\n");
}

TEST(OutputFiles, CreateEmptiesAndFailsWithTheFileName) {
    test::TempDir tmp;
    // The temporary stream is closed at the end of this statement, so the old content is on disk
    // before the file is created again.
    std::ofstream(tmp.path / "visits.ndjson") << "old content\n";
    auto f = create_output_file(tmp.path, "visits.ndjson");
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write(std::string(20000, 'x')));  // more than the buffer holds
    close_output_file(**f);
    EXPECT_EQ(read(tmp.path / "visits.ndjson"), std::string(20000, 'x'));

    // A directory under the file's name makes the creation fail.
    std::filesystem::create_directories(tmp.path / "exams.ndjson");
    auto g = create_output_file(tmp.path, "exams.ndjson");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().rfind("Nie moge utworzyc exams.ndjson: ", 0), 0u) << g.error();

    auto slash = create_output_file(tmp.path.string() + "/", "a.ndjson");
    ASSERT_TRUE(slash);
    EXPECT_TRUE(std::filesystem::exists(tmp.path / "a.ndjson"));
}

TEST(OutputFiles, TheFileEndsWithAWholeLineWheneverTheRunStops) {
    // The process may end at any moment (a logout during an export): what reached the disk by
    // then must be whole lines, also of lines longer than the buffer.
    test::TempDir tmp;
    auto f = create_output_file(tmp.path, "visits.ndjson");
    ASSERT_TRUE(f);
    std::string written;
    // Each length grows by one for the newline, so 8191, 8192 and 8193 make lines of 8192, 8193
    // and 8194 bytes. Short lines between long ones leave the buffer filled to different degrees.
    for (std::size_t len : {100u, 3000u, 5000u, 9000u, 20000u, 7u, 40000u, 8191u, 8192u, 8193u}) {
        for (int i = 0; i < 3; ++i) {
            // The three lines of one length use a, b and c, so a lost or swapped line changes the
            // bytes.
            const std::string line = std::string(len, char('a' + i)) + "\n";
            ASSERT_TRUE((*f)->write(line));
            written += line;
            // Read while the file is still open for writing, this shows just what a sudden end
            // would leave behind.
            const std::string on_disk = read(tmp.path / "visits.ndjson");
            ASSERT_TRUE(on_disk.empty() || on_disk.back() == '\n') << len << " " << on_disk.size();
            // What is on disk must be a prefix of what was written: it may lag behind, but never
            // skip or reorder.
            ASSERT_EQ(written.compare(0, on_disk.size(), on_disk), 0) << len;
        }
    }
    ASSERT_TRUE((*f)->flush());
    EXPECT_EQ(read(tmp.path / "visits.ndjson"), written);
}

TEST(OutputFiles, AFullDiskFailsTheFlushWithTheSystemsText) {
    // On Linux /dev/full opens normally and refuses writes for lack of space, so the creation
    // succeeds and the error comes with the flush.
    auto f = create_output_file("/dev", "full");
    ASSERT_TRUE(f);
    ASSERT_TRUE((*f)->write("some bytes"));  // still in the buffer
    auto st = (*f)->flush();
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().find("No space left on device"), std::string::npos) << st.error();
}

TEST(OutputFiles, AFullDiskCutsTheFileBackToItsLastWholeLine) {
    test::SmallDisk disk(64 * 1024);
    REQUIRE_SMALL_DISK(disk);
    std::ofstream(disk.path() / "manifest.json") << "{\"counts\": {\"customers\": 6}}";  // of the last run
    auto f = create_output_file(disk.path(), "customers.ndjson");
    ASSERT_TRUE(f);
    // Lines whose length does not divide the disk's pages, so the room runs out inside one.
    const std::string line = R"({"entity":"customer","source_id":")" + std::string(60, '7') + "\"}\n";
    // A line is 97 bytes and the disk has 65536, so at most 675 lines fit. The bound of 2000
    // leaves room for buffering and still catches writes that go on succeeding on a full disk.
    std::size_t accepted = 0;
    while ((*f)->write(line)) ++accepted;
    ASSERT_LT(accepted, 2000u);
    EXPECT_EQ(*(*f)->write_error(), "No space left on device (os error 28)");
    // The failure sticks: a flush after the failed write does not report success.
    EXPECT_FALSE((*f)->flush());
    close_output_file(**f);

    const std::string content = read(disk.path() / "customers.ndjson");
    ASSERT_FALSE(content.empty());
    // A length that is a multiple of 97 and a newline at the end mean that no partial line was
    // left.
    EXPECT_EQ(content.size() % line.size(), 0u);
    EXPECT_EQ(content.back(), '\n');
    // Less or equal, because lines accepted into the buffer may never have reached the disk.
    EXPECT_LE(content.size() / line.size(), accepted);

    // The manifest is all there or not there: not empty, not cut, not a leftover of the last run.
    disk.fill();
    auto st = write_package_file(disk.path(), "manifest.json", manifest_text({}, {}, "full", 0));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "No space left on device (os error 28)");
    EXPECT_FALSE(std::filesystem::exists(disk.path() / "manifest.json"));
    EXPECT_FALSE(std::filesystem::exists(disk.path() / "manifest.json.tmp"));
}

TEST(OutputFiles, ALinkAtTheFilesNameIsReplacedNotWrittenThrough) {
    test::TempDir tmp;
    const auto pkg = tmp.path / "pkg";
    std::filesystem::create_directories(pkg);
    std::ofstream(tmp.path / "victim") << "precious\n";
    // The temporary name is a link as well, so the manifest is checked at both names.
    for (const char* name : {"visits.ndjson", "manifest.json", "manifest.json.tmp"})
        std::filesystem::create_symlink(tmp.path / "victim", pkg / name);
    std::filesystem::create_symlink(tmp.path / "nowhere", pkg / "exams.ndjson");  // dangling: would create the target

    for (const char* name : {"visits.ndjson", "exams.ndjson"}) {
        auto f = create_output_file(pkg, name);
        ASSERT_TRUE(f) << f.error();
        ASSERT_TRUE((*f)->write("{}\n"));
        close_output_file(**f);
        // Needed beside the content check: read follows links, so a file written through the link
        // would show the same text.
        EXPECT_FALSE(std::filesystem::is_symlink(pkg / name)) << name;
        EXPECT_EQ(read(pkg / name), "{}\n") << name;
    }
    ASSERT_TRUE(write_package_file(pkg, "manifest.json", "{}"));
    EXPECT_FALSE(std::filesystem::is_symlink(pkg / "manifest.json"));
    EXPECT_EQ(read(pkg / "manifest.json"), "{}");
    EXPECT_FALSE(std::filesystem::exists(pkg / "manifest.json.tmp"));

    // Both link targets are as before: the existing one keeps its text and the missing one was not
    // created.
    EXPECT_EQ(read(tmp.path / "victim"), "precious\n");
    EXPECT_FALSE(std::filesystem::exists(tmp.path / "nowhere"));
}
