/*
 * Checks how a row of the ANIMALS table becomes an exported animal record, from the query text
 * through the mapped JSON to the photo files on disk. The mapper tests build rows by hand,
 * starting from NULLs and setting columns by index, so their numbers stand for places in the
 * select list that the first test pins down. Photo tests compare the path given in the record with
 * the names and bytes left in the folder. The last two tests run a whole export on the test
 * database, whose contents must match the golden lines and the photo bytes held here.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <set>
#include <sstream>

#include "extract/mappers.h"
#include "support/db_values.h"
#include "support/export_helpers.h"
#include "support/fake_app.h"

using namespace orlenta;
using namespace orlenta::test::rows;
namespace fs = std::filesystem;

namespace {

// Two digits make one byte, and a single digit left over at the end is dropped: "FFD" gives one
// byte. std::stoi throws when a pair does not start with a number, and as the constants below are
// built before main, that would end the program before a test runs.
std::string unhex(std::string_view hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return out;
}

// A folder that does not exist gives an empty set, not an exception. Subfolders are listed but not
// entered, and temporary files count too, so comparing the whole set also shows that nothing else
// was left behind.
std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    if (fs::exists(dir))
        for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

// An ANIMALS row with every column NULL but the id; 35 columns carry the photo.
DbRow animal_row(std::string id = "7", std::size_t columns = 34) {
    // Indexes start at 0: with 34 columns the last is 33, the change time, and a 35th column puts
    // the photo at index 34.
    return null_row(columns, {{0, text_v(std::move(id))}});
}

// The numbers in these three names are ids of animals in the test database. The export test
// expects their photo files to hold exactly these bytes, so a constant and the stored photo have
// to change together.
const std::string PNG_101 =
    unhex("89504E470D0A1A0A0000000D49484452000000010000000108060000001F15C4890000000A49444154789C6300010000050001");
const std::string JPG_102 = unhex("FFD8FFE000104A46494600010100000100010000FFDB004300080606070605080707");
const std::string GIF_105 = unhex("47494638396101000100800000FFFFFF00000021F90401000000002C00000000010001000002024401003B");

}  // namespace

TEST(AnimalQuery, PhotoColumnOnlyWhenPhotosAreWanted) {
    // The order matters beyond this test, because rows are read by position: SEX is 7, STATUS 31,
    // TIME_CHG 33. PHOTO comes last, at 34, so asking for it moves no other column.
    const std::string columns =
        "SELECT ANI_ID, CUST_ID, DOCTOR_ID, NAZWA, GATUNEK, RASA, MASC, SEX, CAST(DATA_UR AS VARCHAR(30)), MIEJSCE_UR, "
        "ZYWE, CAST(DATA_ZGONU AS VARCHAR(30)), POWOD_ZGO, CAST(WAGA AS VARCHAR(30)), INDEXEL, "
        "CAST(INDEXEL_DATA AS VARCHAR(30)), CHIP_MIEJSCE, PASZPORT, CAST(PASZP_DATA AS VARCHAR(30)), TATOO, REPROD, "
        "PLODNY, HAS_ALERGY, ALERGY_INFO, CHRONIC_INFO, MED_TAKEN, OPIS, ZNAKI, CAST(NEXT_WIZ AS VARCHAR(30)), "
        "CAST(NEXT_SZCZEP AS VARCHAR(30)), CAST(LAST_SZCZEP AS VARCHAR(30)), STATUS, CAST(CREATE_DT AS VARCHAR(30)), "
        "CAST(TIME_CHG AS VARCHAR(30))";
    // Guards the expected text itself against a slip in editing. The later sizes follow from it: "
    // FROM ANIMALS" adds 13 to give 555, and ", PHOTO" another 7 to give 562.
    ASSERT_EQ(columns.size(), 542u);
    EXPECT_EQ(animals_sql(false), columns + " FROM ANIMALS");
    EXPECT_EQ(animals_sql(true), columns + ", PHOTO FROM ANIMALS");
    EXPECT_EQ(animals_sql(false).size(), 555u);
    EXPECT_EQ(animals_sql(true).size(), 562u);
}

TEST(AnimalMapper, RowOfNullsGivesEveryKeyWithItsDefault) {
    auto m = map_animal(animal_row(" A-7 "), false, "unused");
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->record.entity, "animal");
    EXPECT_EQ(m->record.source_id, " A-7 ");  // not trimmed
    EXPECT_FALSE(m->record.source_changed_at);
    EXPECT_FALSE(m->record.is_deleted);
    EXPECT_FALSE(m->mark_candidate);
    // The whole object is compared, so a key that is missing fails as surely as one too many. Sex
    // is the one value that does not fall back to null.
    EXPECT_EQ(m->record.data, nlohmann::json::parse(R"({
        "allergies": {"has": null, "info": null}, "birth_date": null, "birth_place": null, "breed_ref": null,
        "chronic_info": null, "color_ref": null, "created_at": null, "customer_ref": null, "death_date": null,
        "death_reason": null, "description": null, "doctor_ref": null, "fertile_flag": null,
        "identification": {"microchip": null, "microchip_date": null, "microchip_place": null, "passport": null,
                           "passport_date": null, "tattoo": null},
        "is_alive": null, "last_vaccination": null, "markings": null, "meds_taken": null, "name": null,
        "next_vaccination": null, "next_visit": null, "photo_asset": null, "repro_flag": null, "sex": "unknown",
        "species_ref": null, "status": null, "weight_raw": null})"));
}

TEST(AnimalMapper, ColumnRules) {
    struct Case {
        std::size_t column;
        DbValue value;
        const char* pointer;
        nlohmann::json expected;
    };
    // Each case sets one column and names the place in the JSON where it must appear; nullptr
    // stands for JSON null. References come out as text even from a number (5 gives "5"), while
    // status stays a number. Trimming goes beyond ASCII: the bytes round "Iskra" are a no-break
    // and an ideographic space in UTF-8. Line breaks inside a text stay. A flag that is not
    // recognised, such as "YES" or 2, gives null and not false, but an unknown sex code gives
    // "unknown".
    const Case cases[] = {
        {1, int_v(5), "/customer_ref", "5"},
        {1, text_v(" 12 "), "/customer_ref", "12"},
        {2, int_v(7), "/doctor_ref", "7"},
        {3, text_v("\xC2\xA0 Iskra \xE3\x80\x80"), "/name", "Iskra"},
        {3, text_v("   "), "/name", nullptr},
        {4, int_v(3), "/species_ref", "3"},
        {5, int_v(30), "/breed_ref", "30"},
        {6, text_v("CZARNY    "), "/color_ref", "CZARNY"},
        {7, int_v(1), "/sex", "male"},
        {7, int_v(2), "/sex", "female"},
        {7, int_v(0), "/sex", "unknown"},
        {7, int_v(3), "/sex", "unknown"},
        {8, text_v("2018-05-20"), "/birth_date", "2018-05-20"},
        {9, text_v(" Książ "), "/birth_place", "Książ"},
        {10, text_v(" tak "), "/is_alive", true},
        {10, text_v("n"), "/is_alive", false},
        {10, text_v("YES"), "/is_alive", nullptr},
        {11, text_v("2024-05-16"), "/death_date", "2024-05-16"},
        {12, text_v("Kolka – eutanazja"), "/death_reason", "Kolka – eutanazja"},
        {13, text_v("540.000"), "/weight_raw", "540.000"},
        {14, text_v(" 616001234567890 "), "/identification/microchip", "616001234567890"},
        {15, text_v("2015-06-15"), "/identification/microchip_date", "2015-06-15"},
        {16, text_v("szyja"), "/identification/microchip_place", "szyja"},
        {17, text_v("PL-1"), "/identification/passport", "PL-1"},
        {18, text_v("2015-06-16"), "/identification/passport_date", "2015-06-16"},
        {19, text_v("ŚL 1523"), "/identification/tattoo", "ŚL 1523"},
        {20, text_v("T"), "/repro_flag", true},
        {21, text_v("0"), "/fertile_flag", false},
        {22, int_v(1), "/allergies/has", true},
        {22, int_v(0), "/allergies/has", false},
        {22, int_v(2), "/allergies/has", nullptr},
        {23, text_v(" kurczak "), "/allergies/info", "kurczak"},
        {24, text_v("a\r\nb"), "/chronic_info", "a\r\nb"},
        {25, text_v("x"), "/meds_taken", "x"},
        {26, text_v("  Pies\nspokojny.  "), "/description", "Pies\nspokojny."},
        {27, text_v("łata"), "/markings", "łata"},
        {28, text_v("2024-07-10"), "/next_visit", "2024-07-10"},
        {29, text_v("2025-01-10"), "/next_vaccination", "2025-01-10"},
        {30, text_v("2024-01-10"), "/last_vaccination", "2024-01-10"},
        {31, int_v(3), "/status", 3},
        {32, text_v("2024-03-05 10:20:30.1234"), "/created_at", "2024-03-05T10:20:30"},
        {32, text_v(" \t"), "/created_at", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("column ") + std::to_string(c.column) + " -> " + c.pointer);
        // A fresh row for each case, so that a value set by one cannot affect the next.
        DbRow row = animal_row();
        row.values[c.column] = c.value;
        auto m = map_animal(row, false, "unused");
        ASSERT_TRUE(m) << m.error();
        // at() throws when the path is missing, so a case expecting null still needs the key to be
        // there.
        EXPECT_EQ(m->record.data.at(nlohmann::json::json_pointer(c.pointer)), c.expected);
    }
}

TEST(AnimalMapper, ChangeTimeGivesChangedAtAndCandidate) {
    struct Case {
        DbValue time_chg;
        std::optional<std::string> changed_at, candidate;
    };
    // One column feeds two values: the record's change time with a "T" between date and time, and
    // the mark candidate with a space. Both lose the fraction of a second. For ".5" nothing is
    // left before the point, which gives an empty text, whereas blanks and NULL give no value at
    // all.
    const Case cases[] = {
        {text_v("2024-03-05 14:07:09.1230"), "2024-03-05T14:07:09", "2024-03-05 14:07:09"},
        {text_v(" 2024-03-05 14:07:09 "), "2024-03-05T14:07:09", "2024-03-05 14:07:09"},
        {text_v(".5"), "", ""},
        {text_v("   "), std::nullopt, std::nullopt},
        {null_v(), std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.time_chg.text);
        DbRow row = animal_row();
        row.values[33] = c.time_chg;
        auto m = map_animal(row, false, "unused");
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(m->record.source_changed_at, c.changed_at);
        EXPECT_EQ(m->mark_candidate, c.candidate);
    }
}

TEST(AnimalMapper, ColumnReadErrorsArePassedOnAndNothingIsWritten) {
    test::TempDir tmp;
    // The text the client layer itself gives for the failing column.
    auto err = [](const auto& read) { return read ? std::string("(no error)") : read.error().text(); };
    // Carries a valid photo, so the rows made from it with a bad id or change time would leave a
    // file behind if the photo were stored before those columns had been read.
    const DbRow photo_row = with(animal_row("7", 35), {{34, bytes_v(JPG_102)}});
    const DbRow null_id = with(photo_row, {{0, null_v()}});
    const DbRow binary_change = with(photo_row, {{33, bytes_v("x")}});
    const DbRow int_photo = with(animal_row("7", 35), {{34, int_v(1)}});
    const DbRow no_photo_column = animal_row("7", 34);
    const DbRow text_doctor = with(animal_row(), {{2, text_v("1")}});
    const DbRow text_sex = with(animal_row(), {{7, text_v("1")}});
    const DbRow float_status = with(animal_row(), {{31, float_v(1.5)}});
    const DbRow binary_name = with(animal_row(), {{3, bytes_v("x")}});
    // Cut to 33 columns, so index 33, the change time, is past the end.
    const DbRow short_row = with(animal_row(), {}, 33);
    // The row is held by reference, so the rows above must outlive the table of cases.
    struct Case {
        const char* what;
        const DbRow& row;
        bool photos;
        std::string expected;
    };
    // The expected text comes from making the same read on the same row, so the test fixes which
    // column's error is passed on, not its wording. If such a read succeeded, "(no error)" would
    // make the case fail.
    const Case cases[] = {
        {"NULL id", null_id, true, err(null_id.text(0))},
        {"binary change time", binary_change, true, err(binary_change.opt_text(33))},
        {"photo that is not binary", int_photo, true, err(int_photo.opt_bytes(34))},
        {"no photo column", no_photo_column, true, err(no_photo_column.opt_bytes(34))},
        {"text doctor", text_doctor, false, err(text_doctor.opt_i32(2))},
        {"text sex", text_sex, false, err(text_sex.opt_i32(7))},
        {"fractional status", float_status, false, err(float_status.opt_i32(31))},
        {"binary name", binary_name, false, err(binary_name.opt_text(3))},
        {"row too short", short_row, false, err(short_row.opt_text(33))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto m = map_animal(c.row, c.photos, tmp.path);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), c.expected);
    }
    // The cases share one folder, so a single look after the loop covers them together.
    EXPECT_FALSE(fs::exists(tmp.path / "assets"));
}

TEST(AnimalPhotos, FileNameExtensionAndBytes) {
    struct Case {
        const char* id;
        DbValue photo;
        std::optional<std::string> file;  // none: no photo stored
    };
    const std::string png9 = unhex("89504E470D0A1A0A00");
    // The extension comes from the first bytes, not from the id or a column. Four bytes FFD8FFE0
    // are enough for .jpg and three are not; the eight bytes that start a PNG need at least one
    // more after them. Anything else is .bin. In the name, each character outside the accepted
    // ones becomes one underscore, counted by character and not by byte: " ../Łó 9" has seven
    // before the 9, though Ł and ó take two bytes each. An empty photo is treated like NULL.
    const Case cases[] = {
        {"101", bytes_v(PNG_101), "101.png"},
        {"102", bytes_v(JPG_102), "102.jpg"},
        {"1", bytes_v(unhex("FFD8FFE0")), "1.jpg"},
        {"2", bytes_v(unhex("FFD8FF")), "2.bin"},
        {"3", bytes_v(png9.substr(0, 8)), "3.bin"},
        {"4", bytes_v(png9), "4.png"},
        {"105", bytes_v(GIF_105), "105.bin"},
        {"A-7", bytes_v(unhex("FFD8FFE0")), "A_7.jpg"},
        {" ../Łó 9", bytes_v("plain"), "_______9.bin"},
        {"8", bytes_v(""), std::nullopt},
        {"9", null_v(), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        test::TempDir tmp;
        DbRow row = animal_row(c.id, 35);
        row.values[34] = c.photo;
        auto m = map_animal(row, true, tmp.path);
        ASSERT_TRUE(m) << m.error();
        const fs::path folder = tmp.path / "assets" / "animals";
        if (!c.file) {
            EXPECT_EQ(m->record.data["photo_asset"], nullptr);
            EXPECT_FALSE(fs::exists(tmp.path / "assets"));
            continue;
        }
        EXPECT_EQ(m->record.data["photo_asset"], "assets/animals/" + *c.file);
        // Comparing the full set also proves that no temporary file stays beside the photo.
        EXPECT_EQ(names_in(folder), std::set<std::string>{*c.file});
        EXPECT_EQ(test::file_content(folder / *c.file), c.photo.text);
        // Only the file name is altered; the record keeps the id as it was read.
        EXPECT_EQ(m->record.source_id, c.id);
    }

    // Without photos the photo column is not even looked at.
    test::TempDir tmp;
    DbRow row = animal_row("5", 35);
    // A number here is a read error when photos are wanted, so success shows the column was left
    // alone.
    row.values[34] = int_v(1);
    auto m = map_animal(row, false, tmp.path);
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->record.data["photo_asset"], nullptr);
    EXPECT_FALSE(fs::exists(tmp.path / "assets"));
}

TEST(AnimalPhotos, SameFileNameIsReplacedAndOtherKindsStayBeside) {
    test::TempDir tmp;
    const fs::path folder = tmp.path / "assets" / "animals";
    // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failure it
    // returns a null JSON, which no expected path equals.
    auto store = [&](const char* id, const std::string& bytes) {
        DbRow row = animal_row(id, 35);
        row.values[34] = bytes_v(bytes);
        auto m = map_animal(row, true, tmp.path);
        EXPECT_TRUE(m) << m.error();
        return m ? m->record.data["photo_asset"] : nlohmann::json();
    };
    // The longer photo (18 bytes) is stored first and the shorter one (9 bytes) over it, so a file
    // not cut to its new length would show. "A-7" and "A/7" are different ids that share the name
    // A_7.
    const std::string first = unhex("FFD8FFE0") + "first", second = unhex("FFD8FFE0") + "second, longer";
    EXPECT_EQ(store("A-7", second), "assets/animals/A_7.jpg");
    EXPECT_EQ(store("A/7", first), "assets/animals/A_7.jpg");
    EXPECT_EQ(test::file_content(folder / "A_7.jpg"), first);  // replaced whole, no tail of the longer photo
    // A new extension means a new name, so the earlier .jpg is not removed.
    EXPECT_EQ(store("A-7", PNG_101), "assets/animals/A_7.png");
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"A_7.jpg", "A_7.png"}));
}

TEST(AnimalPhotos, FailedWriteIsAnErrorAndLeavesNoPartialFile) {
    const DbValue photo = bytes_v(JPG_102);
    {
        // The photo folder cannot be made: a file stands in its place.
        test::TempDir tmp;
        fs::create_directories(tmp.path / "assets");
        std::ofstream(tmp.path / "assets" / "animals") << "x";
        DbRow row = animal_row("7", 35);
        row.values[34] = photo;
        auto m = map_animal(row, true, tmp.path);
        ASSERT_FALSE(m);
        // The error number is left open, as it depends on which call meets the file first.
        EXPECT_THAT(m.error(), testing::MatchesRegex(".+ \\(os error [0-9]+\\)"));
    }
    {
        // The file name is taken by a folder: nothing may be left under any name.
        test::TempDir tmp;
        const fs::path folder = tmp.path / "assets" / "animals";
        // The folder is not empty, so it can be neither replaced by a rename nor removed with a
        // plain rmdir.
        fs::create_directories(folder / "7.jpg" / "inside");
        DbRow row = animal_row("7", 35);
        row.values[34] = photo;
        auto m = map_animal(row, true, tmp.path);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), test::os_error_text(EISDIR));
        EXPECT_EQ(names_in(folder), std::set<std::string>{"7.jpg"});
        EXPECT_TRUE(fs::is_directory(folder / "7.jpg" / "inside"));
    }
    {
        // The disk takes only part of the bytes: the earlier photo of that name stays as it was.
        test::TempDir tmp;
        const fs::path folder = tmp.path / "assets" / "animals";
        fs::create_directories(folder);
        std::ofstream(folder / "7.jpg") << "earlier";
        rlimit old{};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
        rlimit small = old;
        // 10 bytes is less than the 34 of the photo, so writing stops part way. Only the soft
        // limit is lowered, which lets the process raise it again afterwards.
        small.rlim_cur = 10;
        // By default SIGXFSZ ends the process; when it is ignored, the write fails with EFBIG
        // instead.
        auto old_handler = std::signal(SIGXFSZ, SIG_IGN);
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        DbRow row = animal_row("7", 35);
        row.values[34] = photo;
        auto m = map_animal(row, true, tmp.path);
        // The limit holds for the whole process, so it is lifted before the checks, which may
        // return early or write output of their own.
        setrlimit(RLIMIT_FSIZE, &old);
        std::signal(SIGXFSZ, old_handler);
        ASSERT_FALSE(m);
        EXPECT_EQ(m.error(), test::os_error_text(EFBIG));
        EXPECT_EQ(names_in(folder), std::set<std::string>{"7.jpg"});
        EXPECT_EQ(test::file_content(folder / "7.jpg"), "earlier");
    }
    {
        // A link left where the photo is first written is replaced, never written through.
        test::TempDir tmp;
        const fs::path folder = tmp.path / "assets" / "animals";
        fs::create_directories(folder);
        std::ofstream(tmp.path / "outside") << "keep";
        fs::create_symlink(tmp.path / "outside", folder / "7.jpg.tmp");
        DbRow row = animal_row("7", 35);
        row.values[34] = photo;
        auto m = map_animal(row, true, tmp.path);
        ASSERT_TRUE(m) << m.error();
        EXPECT_EQ(test::file_content(tmp.path / "outside"), "keep");
        EXPECT_EQ(test::file_content(folder / "7.jpg"), JPG_102);
        // The link itself is gone too: its name was used for the new file, which then became
        // 7.jpg.
        EXPECT_EQ(names_in(folder), std::set<std::string>{"7.jpg"});
    }
}

TEST(AnimalExport, GoldenLineWithAndWithoutPhotos) {
    REQUIRE_TEST_DB();
    std::vector<std::string> golden_lines;
    {
        // Two lines for the same animal, 101: the first exported without photos, the second with
        // them.
        std::istringstream in(test::golden("animals.ndjson"));
        for (std::string l; std::getline(in, l);) golden_lines.push_back(l);
    }
    ASSERT_EQ(golden_lines.size(), 2u);

    test::TempDir plain;
    auto without = test::export_entity(plain.path, "animals", false);
    ASSERT_TRUE(without.report) << without.report.error();
    EXPECT_TRUE(without.report->ok) << testing::PrintToString(without.report->errors);
    EXPECT_EQ(test::line_with_source_id(without.lines, "101"), golden_lines[0]);
    EXPECT_FALSE(fs::exists(plain.path / "assets"));

    test::TempDir photos;
    auto with = test::export_entity(photos.path, "animals", true);
    ASSERT_TRUE(with.report) << with.report.error();
    EXPECT_TRUE(with.report->ok) << testing::PrintToString(with.report->errors);
    EXPECT_EQ(test::line_with_source_id(with.lines, "101"), golden_lines[1]);
    // Asking for photos must change what records say, not how many there are.
    EXPECT_EQ(with.lines.size(), without.lines.size());

    const fs::path folder = photos.path / "assets" / "animals";
    EXPECT_EQ(names_in(folder), (std::set<std::string>{"101.png", "102.jpg", "105.bin"}));
    EXPECT_EQ(test::file_content(folder / "101.png"), PNG_101);
    EXPECT_EQ(test::file_content(folder / "102.jpg"), JPG_102);
    EXPECT_EQ(test::file_content(folder / "105.bin"), GIF_105);
    // Animals 103 and 190 are exported but have no photo, so their asset is null and the folder
    // above holds three files.
    for (const auto& [id, asset] : std::vector<std::pair<std::string, nlohmann::json>>{
             {"102", "assets/animals/102.jpg"}, {"105", "assets/animals/105.bin"}, {"103", nullptr}, {"190", nullptr}}) {
        auto line = test::line_with_source_id(with.lines, id);
        ASSERT_TRUE(line) << id;
        EXPECT_EQ(nlohmann::json::parse(*line)["data"]["photo_asset"], asset) << id;
    }
}

TEST(AnimalExport, PhotoThatCannotBeWrittenEndsTheStep) {
    REQUIRE_TEST_DB();
    test::TempDir tmp;
    const fs::path folder = tmp.path / "assets" / "animals";
    // A folder under the name of animal 102's photo makes that one write fail in the middle of the
    // export.
    fs::create_directories(folder / "102.jpg");
    auto e = test::export_entity(tmp.path, "animals", true);
    // The export call itself succeeds; the failure is told inside the report, with the entity's
    // name before the system's text, and no count is given for animals.
    ASSERT_TRUE(e.report) << e.report.error();
    EXPECT_FALSE(e.report->ok);
    EXPECT_EQ(e.report->errors, std::vector<std::string>{"animals: " + test::os_error_text(EISDIR)});
    EXPECT_FALSE(e.report->counts.contains("animals"));
    EXPECT_FALSE(test::line_with_source_id(e.lines, "102"));
    EXPECT_TRUE(fs::is_directory(folder / "102.jpg"));
    // Photos handled before the failure may remain, so only leftover temporary names are ruled
    // out, not the exact set.
    for (const auto& name : names_in(folder)) EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
}
