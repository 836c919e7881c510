// The note beside the print journal: what it keeps reads back as written, in the form stored notes
// have, and a journal is told apart from the one it describes by its length and last line.
#include <gtest/gtest.h>

#include <fstream>

#include "fiscal/worker/journal_note.h"
#include "fiscal/worker/print_journal.h"
#include "fiscal/worker/program_clock.h"
#include "support/fake_app.h"

using namespace orlenta;
using namespace orlenta::journal_internal;

namespace {

// Opening without append mode replaces the whole file, so each garbled note stands alone. Binary
// mode keeps line breaks byte for byte, which lengths and checksums depend on.
void write_text(const std::filesystem::path& file, const std::string& text) {
    // The stream is a temporary that closes at the end of this statement, so the text is on disk
    // before the next read.
    std::ofstream(file, std::ios::binary) << text;
}

}  // namespace

TEST(JournalNote, ANoteReadsBackAsWrittenAndOneThatCannotBeReadIsNoNote) {
    test::TempDir dir;
    const auto journal = dir.path / FISCAL_JOURNAL_FILE;
    // The answer has two layers: the outer one fails when a note cannot be read, the inner one is
    // empty when there is no note. A test has to look at both.
    auto none = read_note(journal);
    ASSERT_TRUE(none) << none.error();
    EXPECT_FALSE(*none) << "no note is a first start, not an unreadable note";

    Note note;
    note.length = 4;
    // Only "b\n" goes into this sum, while the length above counts all four bytes of "a\nb\n".
    note.last_line = last_line_sum("a\nb\n");
    note.file = {7, 9};
    note.program_time = 1234;
    note.damage = "uszkodzony";
    note.known = KnownFile::Written;
    // The vouch pairs a length with a sum of the same text: "what it knew" is 12 bytes long.
    note.known_as = Vouch{12, line_sum("what it knew")};
    ASSERT_TRUE(write_note(journal, note));
    // The checksum is stored as 16 hex digits of FNV-1a over the last line with its line break.
    EXPECT_NE(test::file_content(note_path_of(journal)).find("\"last_line\": \"08a61e07b54dac5d\""), std::string::npos);
    auto read = read_note(journal);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->length, 4u);
    EXPECT_EQ((*read)->last_line, note.last_line);
    EXPECT_EQ((*read)->file, note.file);
    EXPECT_EQ((*read)->program_time, 1234);
    EXPECT_EQ((*read)->damage, "uszkodzony");
    EXPECT_EQ((*read)->known, KnownFile::Written);
    EXPECT_EQ((*read)->known_as, note.known_as);
    // No clock was set before writing, so its absence has to survive the round trip too.
    EXPECT_FALSE((*read)->clock);
    // The copy whose time the note carries reads back with it; a clock garbled in any field, or
    // with another time beside it, is no clock.
    note.clock = NoteClock{ProcessIdentity{"boot-id", 42, 7}, 1200};
    ASSERT_TRUE(write_note(journal, note));
    read = read_note(journal);
    ASSERT_TRUE(read && *read);
    EXPECT_EQ((*read)->clock, note.clock);
    const std::string written = test::file_content(note_path_of(journal));
    // Each swap keeps the text's length and its JSON well formed, so the note itself still reads
    // and only the clock is refused.
    for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
             {"\"passed\": 1200", "\"passed\": 9200"}, {"\"program_time\": 1234", "\"program_time\": 1934"},
             {"\"pid\": 42", "\"pid\": 43"}, {"boot-id", "boot-ie"}}) {
        SCOPED_TRACE(to);
        // Every round starts from the intact text, so exactly one field is wrong at a time.
        std::string garbled = written;
        const auto at = garbled.find(from);
        // Without this stop, a changed spelling in the stored form would make the replace below
        // throw instead of showing the note.
        ASSERT_NE(at, std::string::npos) << written;
        garbled.replace(at, from.size(), to);
        write_text(note_path_of(journal), garbled);
        read = read_note(journal);
        ASSERT_TRUE(read && *read);
        EXPECT_FALSE((*read)->clock);
    }
    note.clock.reset();
    // A sum carried over pieces is the sum of the whole.
    EXPECT_EQ(line_sum("knew", line_sum("what it ")), line_sum("what it knew"));

    struct Case {
        const char* what;
        std::string text;
        // False expects the outer layer of the answer to fail; the expected time is then not
        // looked at.
        bool readable;
        std::int64_t program_time;
    };
    // A missing time and a time one past PROGRAM_TIME_CEILING both read as 0 and leave the note
    // readable. A missing or malformed length or checksum, or a vouch with only its length, makes
    // the whole note unreadable.
    const std::vector<Case> cases = {
        {"a note of an earlier version: no file, no time", R"({"length":0,"last_line":"cbf29ce484222325"})", true, 0},
        {"a planted time past what is believed", R"({"length":0,"last_line":"0","program_time":)" +
                                                     std::to_string(PROGRAM_TIME_CEILING + 1) + "}",
         true, 0},
        {"no length", R"({"last_line":"0"})", false, 0},
        {"a negative length", R"({"length":-1,"last_line":"0"})", false, 0},
        {"a checksum that is no number", R"({"length":0,"last_line":"zz"})", false, 0},
        {"not an object", "[]", false, 0},
        {"cut off", R"({"length":0,"last_)", false, 0},
        {"half a vouch for the file of what a run knew", R"({"length":0,"last_line":"0","known_length":3})", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_text(note_path_of(journal), c.text);
        auto got = read_note(journal);
        ASSERT_EQ(static_cast<bool>(got), c.readable);
        // An unreadable note holds an error and no value, so the checks below must not dereference
        // it.
        if (!got) continue;
        ASSERT_TRUE(*got);
        EXPECT_EQ((*got)->program_time, c.program_time);
        EXPECT_FALSE((*got)->damage);
        EXPECT_FALSE((*got)->known_as) << "an earlier version's note vouches for no such file";
    }
}

TEST(JournalNote, AJournalDiffersFromTheNoteOnlyWhenShorterOrNotEndingAsNoted) {
    const std::string noted = "a\nb\n";
    Note note;
    note.length = noted.size();
    note.last_line = last_line_sum(noted);
    note.file = {1, 2};
    // In the rewrite cases this one marker line is the whole journal. It does not hold the noted
    // bytes, so only the file and size it names can tie it to the note.
    const auto marker_of = [](const Compacted& c) {
        JournalLine marker;
        marker.step = PrintStep::Delivered;
        marker.at = 1;
        marker.run_time = 1;
        return encode_journal_line(marker, c);
    };
    const auto compacted = [&](FileId from, std::uint64_t size) { return marker_of(Compacted{from, size, {}}); };
    // Rewrites in a row: the noted file, then `after` more, each read whole.
    const auto chain = [&](std::uint64_t noted_read, int after) {
        // The chain begins at the noted file {1, 2}; each further link names a made-up file, {1,
        // 100}, {1, 101} and so on, read to 1000 bytes. With `after` 1, the marker stands for two
        // rewrites.
        Compacted c{{1, 2}, noted_read, {}};
        for (int i = 0; i < after; ++i) c = c.next({1, static_cast<std::uint64_t>(100 + i)}, 1000);
        return marker_of(c);
    };
    struct Case {
        const char* what;
        std::string bytes;
        bool differs;
    };
    // The note covers 4 bytes. "a\nb\nc\n" still has "b\n" ending at byte 4, so it matches.
    // "a\nbc\n" is long enough at 5 bytes, but its byte 4 is the "c", so the noted end is not a
    // line end. One link past REWRITES_NAMED, the marker no longer leads back to the noted file.
    const std::vector<Case> cases = {
        {"as noted", noted, false},
        {"grown by another line", noted + "c\n", false},
        {"shorter", "a\n", true},
        {"empty", "", true},
        {"the last line changed", "a\nx\n", true},
        {"the noted end falls inside a line", "a\nbc\n", true},
        {"another copy's rewrite of the noted file", compacted({1, 2}, noted.size()), false},
        {"a rewrite of another file", compacted({1, 3}, noted.size()), true},
        {"a rewrite of less than was noted", compacted({1, 2}, noted.size() - 1), true},
        {"two rewrites in a row, the first of the noted file", chain(noted.size(), 1), false},
        {"as many rewrites in a row as a marker names", chain(noted.size(), REWRITES_NAMED), false},
        {"more rewrites in a row than a marker names", chain(noted.size(), REWRITES_NAMED + 1), true},
        {"rewrites in a row, the first of less than was noted", chain(noted.size() - 1, 2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // An empty answer means the journal fits the note; a value means it differs.
        EXPECT_EQ(differs_from_note(note, c.bytes, decode_journal_bytes(c.bytes, 1)).has_value(), c.differs);
    }
    // A default note has length 0, so empty bytes fit it, unlike the "empty" case above, where 4
    // bytes were noted.
    Note empty;
    EXPECT_FALSE(differs_from_note(empty, "", decode_journal_bytes("", 1))) << "a fresh journal as noted";
}
