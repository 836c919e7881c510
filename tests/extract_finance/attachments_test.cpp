/*
 * Checks how a DOCUMENT row becomes an attachment record and how the file it names is copied into
 * assets/documents of the output folder. The mapper tests pass hand-built rows and an
 * AttachmentTarget, which holds that folder and the flag that turns copying on, and then look at
 * both the record and the disk. The export tests run the job on the test database while
 * AttachmentFiles provides the files its rows name. Together they fix the order in which a row is
 * handled: id, change time, path, copy, remaining data.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "extract/value_rules.h"
#include "extract_finance/finance.h"
#include "support/export_helpers.h"
#include "support/mapper_checks.h"

using namespace orlenta;
using namespace orlenta::test::rows;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Positions in the select list of ATTACHMENTS_SQL, counted from 0; they must move with it.
constexpr std::size_t PATH_COL = 13;
constexpr std::size_t LOCAL_PATH_COL = 14;
constexpr std::size_t STATUS_COL = 15;

// A DOCUMENT row with every column filled, in the kinds the database delivers for the query.
DbRow full_row(const std::string& path = "C:\\Dokumenty\\skan.PDF") {
    // Copy tests pass the path of a real file. The default names nothing on a POSIX system, where
    // backslashes are ordinary characters of a file name, so a row with it maps without a copy.
    return row_of({int_v(57), text_v("Skan"), int_v(2), text_v("ANI"), int_v(3), text_v("PDF"), int_v(101), int_v(1001),
                   int_v(1), int_v(4), text_v("2024-05-06"), text_v("10:11:12.3450"), text_v("uwagi"), text_v(path),
                   text_v("D:\\lokalny.pdf"), int_v(1), text_v("2024-05-06 10:40:00.1250")});
}

// Binary mode keeps the bytes as given. The stream closes when the function returns, so the
// content can be read right after the call. The parent folder has to exist, since a stream does
// not create it.
void write_file(const fs::path& p, const std::string& content) {
    std::ofstream out(p, std::ios::binary);
    out << content;
}

// Larger than one copy buffer, with every byte value, zeros included.
std::string binary_content() {
    // i * 131 alone would repeat after 256 bytes; adding i / 7 stretches that to 1792, which no
    // power-of-two buffer size is a multiple of, so a block copied to the wrong place shows up.
    // For i = 7 the sum is 917 + 1 = 918, and its low byte is 150. The odd length leaves a last
    // block that is not full.
    std::string s(200003, '\0');
    for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>((i * 131 + i / 7) & 0xFF);
    return s;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    // Iterating a missing folder would throw, so it gives an empty list, the same as an empty
    // folder; tests that must tell the two apart also ask fs::exists. Sorting is needed because
    // directory order is unspecified.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

// A file that exists and is a plain file but cannot be read, whoever runs the tests (also root):
// reading a process's memory at address 0 fails with an input/output error.
const char* const UNREADABLE_FILE = "/proc/self/mem";

// The DOCUMENT rows of data_attachments.sql name their files by paths relative to the current
// folder (orlenta-attachments-fixture/...). This creates those files in a fresh folder of its own
// and makes it the current folder while it lives, so tests that run at the same time never share
// the files. Everywhere else the paths name nothing, which the export takes as missing files.
struct AttachmentFiles {
    // The order of the members matters: dir is built from root, and previous is taken before the
    // constructor body changes the current folder. On destruction the body restores that folder
    // first and the members go afterwards, root last, so the process has left root by then.
    test::TempDir root;
    fs::path previous = fs::current_path();
    fs::path dir = root.path / "orlenta-attachments-fixture";

    AttachmentFiles() {
        fs::create_directories(dir / "archiwum");
        write_file(dir / "skan.PDF", binary_content());
        write_file(dir / "ignored.txt", "LOCAL_PATH only counts when PATH is blank");
        write_file(dir / "archiwum" / "wyniki.tar.gz", "wyniki");
        write_file(dir / "plik", "bez rozszerzenia");
        write_file(dir / "ujemny.txt", "ujemny numer");
        // The current folder belongs to the whole process, so relative paths used anywhere in it
        // resolve against root until the destructor runs.
        fs::current_path(root.path);
    }
    ~AttachmentFiles() { fs::current_path(previous); }
};

// An empty since means a full run without a mark. Otherwise the run is incremental and gets since
// as the mark for attachments, in the form the report gives marks: date, blank, time.
Result<ExtractReport> export_attachments(const fs::path& out, bool include_attachments, const std::string& since = "") {
    test::FakeApp app;
    auto cfg = test::export_config(out, {"attachments"}, since.empty() ? "full" : "incremental");
    cfg.include_attachments = include_attachments;
    if (!since.empty()) cfg.high_water = std::map<std::string, std::string>{{"attachments", since}};
    return run_extraction_job(app, cfg);
}

json data_of(const std::vector<std::string>& lines, const std::string& id) {
    const auto line = test::line_with_source_id(lines, id);
    // An ASSERT cannot be used in a function that returns a value, so a missing line is recorded
    // as a failure and null comes back. A caller that expects null would then pass its own
    // comparison, but the test still fails here.
    EXPECT_TRUE(line) << id;
    return line ? json::parse(*line)["data"] : json();
}

}  // namespace

TEST(AttachmentMapper, StatementIsExact) {
    EXPECT_EQ(ATTACHMENTS_SQL,
              "SELECT AUTONR, OPIS, CATEGORY, SUBJECT_TYPE, DOCUMENT_TYPE, OBJ_TYPE, ANI_ID, WIZ_ID, CUST_ID, DOCTOR_ID, "
              "CAST(DATA AS VARCHAR(30)), CAST(CZAS AS VARCHAR(30)), UWAGI, PATH, LOCAL_PATH, STATUS, "
              "CAST(TIME_CHG AS VARCHAR(30)) FROM DOCUMENT");
    EXPECT_EQ(ATTACHMENTS_SQL.size(), 236u);
}

TEST(AttachmentMapper, FullRowWithoutCopies) {
    test::TempDir out;
    auto m = map_attachment(full_row(), AttachmentTarget{out.path, false});
    ASSERT_TRUE(m) << m.error();
    // created_at joins two columns, DATA 2024-05-06 and CZAS 10:11:12.3450, and drops the
    // fraction. file_asset is null as copying is off, but its key stays. The references are text,
    // while category, document_type and status stay numbers.
    const json expected = {
        {"entity", "attachment"},
        {"source_id", "57"},
        {"source_changed_at", "2024-05-06T10:40:00"},
        {"mark", "2024-05-06 10:40:00"},
        {"is_deleted", false},
        {"data",
         {{"title", "Skan"},
          {"category", 2},
          {"subject_type", "ANI"},
          {"document_type", 3},
          {"object_type", "PDF"},
          {"animal_ref", "101"},
          {"visit_ref", "1001"},
          {"customer_ref", "1"},
          {"doctor_ref", "4"},
          {"created_at", "2024-05-06T10:11:12"},
          {"notes", "uwagi"},
          {"source_path", "C:\\Dokumenty\\skan.PDF"},
          {"file_asset", nullptr},
          {"status", 1}}},
    };
    EXPECT_EQ(record_view(*m), expected);
    EXPECT_TRUE(names_in(out.path).empty());
}

TEST(AttachmentMapper, ValueRulesPerColumn) {
    // The two halves of created_at are not equal: without a time the date gets midnight, but
    // without a date the result is null even though a time is there. The path columns differ too:
    // an unreadable LOCAL_PATH counts as none, while an unreadable PATH fails the row, as the next
    // test shows. The query has no deletion column, so is_deleted stays false.
    const std::vector<ValueCase> cases = {
        {"negative id", {{0, int_v(-57)}}, "/source_id", "-57"},
        {"title trimmed", {{1, text_v("  Wynik – krew  ")}}, "/data/title", "Wynik – krew"},
        {"title blank", {{1, text_v(" \t")}}, "/data/title", nullptr},
        {"category negative", {{2, int_v(-2)}}, "/data/category", -2},
        {"category null", {{2, null_v()}}, "/data/category", nullptr},
        {"subject null", {{3, null_v()}}, "/data/subject_type", nullptr},
        {"document type null", {{4, null_v()}}, "/data/document_type", nullptr},
        {"animal as its digits", {{6, int_v(-101)}}, "/data/animal_ref", "-101"},
        {"visit as text", {{7, int_v(-5)}}, "/data/visit_ref", "-5"},
        {"visit null", {{7, null_v()}}, "/data/visit_ref", nullptr},
        {"customer null", {{8, null_v()}}, "/data/customer_ref", nullptr},
        {"doctor null", {{9, null_v()}}, "/data/doctor_ref", nullptr},
        {"time null: midnight", {{11, null_v()}}, "/data/created_at", "2024-05-06T00:00:00"},
        {"time blank: midnight", {{11, text_v("  ")}}, "/data/created_at", "2024-05-06T00:00:00"},
        {"date null: no time stamp", {{10, null_v()}}, "/data/created_at", nullptr},
        {"date blank: no time stamp", {{10, text_v(" ")}}, "/data/created_at", nullptr},
        {"notes keep inner line breaks", {{12, text_v(" a\nb ")}}, "/data/notes", "a\nb"},
        {"status null", {{15, null_v()}}, "/data/status", nullptr},
        {"status negative", {{15, int_v(-1)}}, "/data/status", -1},
        {"no change time: no source_changed_at", {{16, null_v()}}, "/source_changed_at", ABSENT},
        {"no change time: no candidate", {{16, null_v()}}, "/mark", ABSENT},
        {"blank change time: no candidate", {{16, text_v("   ")}}, "/mark", ABSENT},
        {"never deleted", {}, "/is_deleted", false},
        // The source path: PATH trimmed, else LOCAL_PATH trimmed, else none.
        {"path trimmed", {{PATH_COL, text_v("  C:\\Dokumenty\\skan.PDF  ")}}, "/data/source_path", "C:\\Dokumenty\\skan.PDF"},
        {"path wins over local path", {}, "/data/source_path", "C:\\Dokumenty\\skan.PDF"},
        {"path null: local path", {{PATH_COL, null_v()}}, "/data/source_path", "D:\\lokalny.pdf"},
        {"path blank: local path trimmed", {{PATH_COL, text_v("   ")}, {LOCAL_PATH_COL, text_v(" D:\\a b.pdf ")}},
         "/data/source_path", "D:\\a b.pdf"},
        {"both null", {{PATH_COL, null_v()}, {LOCAL_PATH_COL, null_v()}}, "/data/source_path", nullptr},
        {"both blank", {{PATH_COL, text_v(" ")}, {LOCAL_PATH_COL, text_v("\t")}}, "/data/source_path", nullptr},
        {"unreadable local path counts as none", {{PATH_COL, null_v()}, {LOCAL_PATH_COL, bytes_v("x")}},
         "/data/source_path", nullptr},
        {"unreadable local path unused when path is set", {{LOCAL_PATH_COL, bytes_v("x")}}, "/data/source_path",
         "C:\\Dokumenty\\skan.PDF"},
    };
    test::TempDir out;
    expect_value_rules(full_row(), cases,
                       [&](const DbRow& row) { return map_attachment(row, AttachmentTarget{out.path, false}); });
}

TEST(AttachmentMapper, ReadErrorsPassTheClientTextAndTheFirstReadWins) {
    // Two bad columns in one row show the order of reading: with 1 and 13 spoiled the error names
    // 13, so PATH is read before the title. After the path the data follows in column order, so 12
    // is reported before 15. A row cut to 16 columns lacks the change time at index 16.
    const std::vector<ReadErrorCase> cases = {
        {"null id", {{0, null_v()}}, 0, i32_error(0)},
        {"text id", {{0, text_v("57")}}, 0, i32_error(0)},
        {"unreadable path", {{PATH_COL, bytes_v("x")}}, 0, opt_text_error(PATH_COL)},
        {"text in an integer column", {{2, text_v("2")}}, 0, opt_i32_error(2)},
        {"binary status", {{STATUS_COL, bytes_v("x")}}, 0, opt_i32_error(STATUS_COL)},
        {"row too short", {}, 16, opt_text_error(16)},
        {"id is read first", {{0, null_v()}, {16, bytes_v("x")}}, 0, i32_error(0)},
        {"change time before the path", {{16, bytes_v("x")}, {PATH_COL, bytes_v("y")}}, 0, opt_text_error(16)},
        {"path before the data", {{1, bytes_v("x")}, {PATH_COL, bytes_v("y")}}, 0, opt_text_error(PATH_COL)},
        {"data in column order", {{12, bytes_v("x")}, {STATUS_COL, bytes_v("y")}}, 0, opt_text_error(12)},
    };
    test::TempDir out;
    expect_read_errors(full_row(), cases,
                       [&](const DbRow& row) { return map_attachment(row, AttachmentTarget{out.path, true}); });
}

TEST(AttachmentMapper, CopiesAnExistingFileNamedByIdAndExtension) {
    test::TempDir src;
    // Both folder names contain a dot: Dane.old must not lend its extension to the file inside it,
    // and folder.pdf looks like a document by name alone.
    fs::create_directories(src.path / "Dane.old");
    fs::create_directories(src.path / "folder.pdf");
    const std::string content = binary_content();
    for (const char* name : {"skan.PDF", "plik", "archive.tar.gz", ".profile", "Dane.old/plik"})
        write_file(src.path / name, content);
    // The copy takes its extension from the link, jpg, and its content from the file the link
    // points to.
    fs::create_symlink(src.path / "skan.PDF", src.path / "link.jpg");
    // Opening a pipe for reading waits until somebody writes to it, so the kind of file has to be
    // checked before it is opened; otherwise this test would hang.
    ASSERT_EQ(::mkfifo((src.path / "pipe.txt").c_str(), 0600), 0);
    const std::string s = src.path.string();

    struct Case {
        const char* name;
        std::int64_t id;
        std::string path;
        json asset;  // null: nothing copied
    };
    // The extension is what follows the last dot of the file name, with its case kept:
    // archive.tar.gz gives gz and skan.PDF gives PDF. A name without a dot gets bin. For .profile
    // the result is profile, where fs::path::extension() would give nothing. What is no plain file
    // leaves file_asset null and the row still maps.
    const std::vector<Case> cases = {
        {"blanks around the path", 57, "  " + s + "/skan.PDF  ", "assets/documents/57.PDF"},
        {"no extension", 58, s + "/plik", "assets/documents/58.bin"},
        {"the only dot in a folder name", 59, s + "/Dane.old/plik", "assets/documents/59.bin"},
        {"last extension only", 60, s + "/archive.tar.gz", "assets/documents/60.gz"},
        {"a name that starts with a dot", 61, s + "/.profile", "assets/documents/61.profile"},
        {"negative id", -62, s + "/plik", "assets/documents/-62.bin"},
        {"a link to a file", 63, s + "/link.jpg", "assets/documents/63.jpg"},
        {"missing file", 64, s + "/brak.pdf", nullptr},
        {"a folder", 65, s + "/folder.pdf", nullptr},
        {"a pipe is no file", 66, s + "/pipe.txt", nullptr},
        {"a Windows path that names nothing here", 67, "C:\\Dokumenty\\skan.PDF", nullptr},
    };
    test::TempDir out;
    std::vector<std::string> expected_names;
    for (const auto& c : cases) {
        DbRow row = full_row(c.path);
        row.values[0] = int_v(c.id);
        auto m = map_attachment(row, AttachmentTarget{out.path, true});
        ASSERT_TRUE(m) << c.name << ": " << m.error();
        EXPECT_EQ(m->record.data["file_asset"], c.asset) << c.name;
        // source_path names the original, not the copy.
        EXPECT_EQ(m->record.data["source_path"], trim_opt(c.path).value()) << c.name;
        if (c.asset.is_null()) continue;
        const std::string asset = c.asset.get<std::string>();
        // Cuts the folder off for the comparison with the listing below: assets/documents/57.PDF
        // becomes 57.PDF.
        expected_names.push_back(asset.substr(asset.rfind('/') + 1));
        EXPECT_EQ(test::file_content(out.path / asset), content) << c.name;
    }
    std::sort(expected_names.begin(), expected_names.end());
    // Nothing but the copies: no temporary file is left behind.
    EXPECT_EQ(names_in(out.path / "assets" / "documents"), expected_names);
    EXPECT_EQ(names_in(out.path), std::vector<std::string>{"assets"});
}

TEST(AttachmentMapper, WithoutTheFlagNothingIsCopied) {
    test::TempDir src;
    // The file exists, so the flag alone is what prevents the copy.
    write_file(src.path / "skan.PDF", "x");
    test::TempDir out;
    auto m = map_attachment(full_row((src.path / "skan.PDF").string()), AttachmentTarget{out.path, false});
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->record.data["file_asset"], nullptr);
    EXPECT_EQ(m->record.data["source_path"], (src.path / "skan.PDF").string());
    EXPECT_FALSE(fs::exists(out.path / "assets"));
}

// A copy replaces what its name held before (a file of an earlier run, or a link someone put
// there, which must not be written through), and is whole or not there at all.
TEST(AttachmentMapper, CopyReplacesItsTargetAndNeverWritesThroughLinks) {
    test::TempDir src;
    write_file(src.path / "skan.PDF", "new content");
    test::TempDir outside;
    write_file(outside.path / "victim", "untouched");
    test::TempDir out;
    const fs::path docs = out.path / "assets" / "documents";
    fs::create_directories(docs);
    // Links stand at the final name and at the same name with .tmp added, because opening either
    // one for writing would change victim. The listing at the end shows links as well, so it also
    // proves that the .tmp link is gone.
    fs::create_symlink(outside.path / "victim", docs / "57.PDF");
    fs::create_symlink(outside.path / "victim", docs / "57.PDF.tmp");
    // This text and the new one are both 11 bytes long, so a copy skipped for equal size would be
    // noticed.
    write_file(docs / "58.PDF", "earlier run");

    for (int id : {57, 58}) {
        DbRow row = full_row((src.path / "skan.PDF").string());
        row.values[0] = int_v(id);
        auto m = map_attachment(row, AttachmentTarget{out.path, true});
        ASSERT_TRUE(m) << m.error();
        const fs::path copy = docs / (std::to_string(id) + ".PDF");
        // Reading the content follows links, so it cannot tell a real copy from a link; that has
        // to be asked separately.
        EXPECT_FALSE(fs::is_symlink(copy)) << id;
        EXPECT_EQ(test::file_content(copy), "new content") << id;
    }
    EXPECT_EQ(test::file_content(outside.path / "victim"), "untouched");
    EXPECT_EQ(names_in(docs), (std::vector<std::string>{"57.PDF", "58.PDF"}));
}

TEST(AttachmentMapper, UnreadableFileFailsWithTheSystemTextAndKeepsTheEarlierCopy) {
    test::TempDir out;
    const fs::path docs = out.path / "assets" / "documents";
    fs::create_directories(docs);
    write_file(docs / "57.bin", "earlier run");
    // The last part of the path is mem, which has no dot, so the copy would be named 57.bin, the
    // name the earlier copy holds. Reading fails after the file was accepted as a plain one, and
    // by then neither the old copy may be touched nor a partial file remain.
    auto m = map_attachment(full_row(UNREADABLE_FILE), AttachmentTarget{out.path, true});
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error(), test::os_error_text(EIO));
    EXPECT_EQ(test::file_content(docs / "57.bin"), "earlier run");
    EXPECT_EQ(names_in(docs), std::vector<std::string>{"57.bin"});
}

TEST(AttachmentMapper, FolderThatCannotBeCreatedFailsWithTheSystemText) {
    test::TempDir src;
    write_file(src.path / "skan.PDF", "x");
    test::TempDir out;
    // A plain file named assets blocks the creation of the folder, for root as well, which a
    // folder without write permission would not do.
    write_file(out.path / "assets", "a file where the folder should be");
    auto m = map_attachment(full_row((src.path / "skan.PDF").string()), AttachmentTarget{out.path, true});
    ASSERT_FALSE(m);
    EXPECT_NE(m.error().find(" (os error "), std::string::npos) << m.error();

    // A missing file needs no folder, so the same row without a file is mapped.
    auto missing = map_attachment(full_row((src.path / "brak.PDF").string()), AttachmentTarget{out.path, true});
    ASSERT_TRUE(missing) << missing.error();
    EXPECT_EQ(missing->record.data["file_asset"], nullptr);
}

// The file is copied before the remaining columns are read; a row without an id copies nothing.
TEST(AttachmentMapper, CopyHappensAfterTheIdAndBeforeTheData) {
    test::TempDir src;
    write_file(src.path / "skan.PDF", "x");
    test::TempDir out;
    DbRow late = full_row((src.path / "skan.PDF").string());
    // STATUS is read after the copy, so the row fails but its file is already in place. A file
    // under assets/documents therefore does not prove that a record for it was written.
    late.values[STATUS_COL] = bytes_v("x");
    EXPECT_FALSE(map_attachment(late, AttachmentTarget{out.path, true}));
    EXPECT_EQ(test::file_content(out.path / "assets" / "documents" / "57.PDF"), "x");

    // A second folder is needed because the first already holds a copy. Without an id there is no
    // name for the copy, so not even the folder may appear.
    test::TempDir out2;
    DbRow no_id = full_row((src.path / "skan.PDF").string());
    no_id.values[0] = null_v();
    EXPECT_FALSE(map_attachment(no_id, AttachmentTarget{out2.path, true}));
    EXPECT_FALSE(fs::exists(out2.path / "assets"));
}

TEST(AttachmentExport, CopiesTheFilesOfItsRowsOnlyWhenAsked) {
    REQUIRE_TEST_DB();
    // The rows name their files by relative paths, so this object has to live until the export is
    // done.
    AttachmentFiles files;
    test::TempDir out;

    auto r = export_attachments(out.path, true);
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->errors.empty()) << r->errors.front();
    auto lines = test::file_lines(out.path / "attachments.ndjson");
    EXPECT_EQ(lines.size(), 11u);
    EXPECT_EQ(r->counts.at("attachments"), 11u);
    EXPECT_EQ(r->high_water_marks.at("attachments"), "2024-07-05 13:00:00");

    // 8107 names a file that AttachmentFiles does not create, so here it counts as missing; the
    // next test puts an unreadable file in its place.
    const std::map<std::string, json> assets = {
        {"8001", nullptr}, {"8002", nullptr}, {"8003", nullptr}, {"8004", nullptr},  // paths of another computer, or none
        {"8101", "assets/documents/8101.PDF"}, {"8102", "assets/documents/8102.gz"},
        {"8103", "assets/documents/8103.bin"}, {"8104", nullptr}, {"8105", nullptr},
        {"-8106", "assets/documents/-8106.txt"}, {"8107", nullptr},
    };
    for (const auto& [id, asset] : assets) EXPECT_EQ(data_of(lines, id)["file_asset"], asset) << id;
    EXPECT_EQ(names_in(out.path / "assets" / "documents"),
              (std::vector<std::string>{"-8106.txt", "8101.PDF", "8102.gz", "8103.bin"}));
    EXPECT_EQ(test::file_content(out.path / "assets/documents/8101.PDF"), binary_content());
    EXPECT_EQ(test::file_content(out.path / "assets/documents/8102.gz"), "wyniki");
    EXPECT_EQ(data_of(lines, "8101")["source_path"], "orlenta-attachments-fixture/skan.PDF");
    EXPECT_EQ(data_of(lines, "8102")["source_path"], "orlenta-attachments-fixture/archiwum/wyniki.tar.gz");
    EXPECT_EQ(data_of(lines, "8101")["created_at"], "2024-07-01T09:00:00");
    EXPECT_EQ(data_of(lines, "8002")["source_path"], "D:\\Archiwum\\Zgody\\zgoda_źrebię.pdf");
    EXPECT_EQ(data_of(lines, "8002")["created_at"], "2024-05-16T00:00:00");
    EXPECT_EQ(data_of(lines, "8004")["source_path"], nullptr);

    // Without the flag: the same lines but for file_asset, and no assets folder at all.
    test::TempDir plain;
    auto p = export_attachments(plain.path, false);
    ASSERT_TRUE(p) << p.error();
    ASSERT_TRUE(p->errors.empty()) << p->errors.front();
    const auto plain_lines = test::file_lines(plain.path / "attachments.ndjson");
    ASSERT_EQ(plain_lines.size(), lines.size());
    // Lines are compared by position, so both runs have to deliver the rows in the same order.
    // Setting file_asset to null first leaves the other values to be compared unchanged.
    for (std::size_t i = 0; i < lines.size(); ++i) {
        json with = json::parse(lines[i]);
        with["data"]["file_asset"] = nullptr;
        EXPECT_EQ(json::parse(plain_lines[i]), with) << plain_lines[i];
    }
    EXPECT_FALSE(fs::exists(plain.path / "assets"));
}

TEST(AttachmentExport, UnreadableFileEndsTheStepAndKeepsWhatCameBefore) {
    REQUIRE_TEST_DB();
    AttachmentFiles files;
    // The link adds the file that row 8107 names. It leads to a plain file, so the mapper tries to
    // copy it and fails, where a missing file would give null.
    fs::create_symlink(UNREADABLE_FILE, files.dir / "nieczytelny.dat");
    test::TempDir out;
    auto r = export_attachments(out.path, true);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->errors, std::vector<std::string>{"attachments: " + test::os_error_text(EIO)});
    EXPECT_FALSE(r->ok);
    // Ten lines are in the file, yet the failed step reports neither a count nor a mark, so the
    // report does not present the partial file as a finished export.
    EXPECT_FALSE(r->counts.contains("attachments"));
    EXPECT_FALSE(r->high_water_marks.contains("attachments"));
    // The unreadable row is the last one: every row before it is written and copied.
    const auto lines = test::file_lines(out.path / "attachments.ndjson");
    EXPECT_EQ(lines.size(), 10u);
    EXPECT_FALSE(test::line_with_source_id(lines, "8107"));
    EXPECT_EQ(names_in(out.path / "assets" / "documents"),
              (std::vector<std::string>{"-8106.txt", "8101.PDF", "8102.gz", "8103.bin"}));
}

TEST(AttachmentExport, IncrementalRunCopiesOnlyTheFilesOfChangedRows) {
    REQUIRE_TEST_DB();
    AttachmentFiles files;
    test::TempDir out;
    // 8003 changed at exactly the mark; 8103 (whose file exists) long before it.
    auto r = export_attachments(out.path, true, "2024-06-11 08:20:00");
    ASSERT_TRUE(r) << r.error();
    ASSERT_TRUE(r->errors.empty()) << r->errors.front();
    const auto lines = test::file_lines(out.path / "attachments.ndjson");
    const auto ids = test::sorted_source_ids(lines);
    // The comparison with the mark is strict: 8003 lies exactly on it and is left out. The ids are
    // sorted as text, which puts -8106 first.
    EXPECT_EQ(ids, (std::vector<std::string>{"-8106", "8101", "8102", "8104", "8105", "8107"}));
    EXPECT_EQ(r->counts.at("attachments"), 6u);
    // The new mark is the latest change time among the exported rows, the same value the full run
    // reports.
    EXPECT_EQ(r->high_water_marks.at("attachments"), "2024-07-05 13:00:00");
    // Of the six rows three have a file. 8103.bin is absent because its row was not selected,
    // although its file is there.
    EXPECT_EQ(names_in(out.path / "assets" / "documents"), (std::vector<std::string>{"-8106.txt", "8101.PDF", "8102.gz"}));
}
