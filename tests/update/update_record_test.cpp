/*
 * Covers the small JSON record of update checks: its exact text, how strictly it is read, and how
 * successes, failures and start-up attempts change it. The pure text tests need no fixture; the
 * others use UpdateTest for its folder, fixed clock and event list. The failure test also ties the
 * record to the status shown, since the age of the last answer decides between offline and error.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "update/update_fixture.h"

namespace orlenta::test {
namespace {

// In milliseconds, like the times in the record: 24 * 60 * 60 * 1000.
constexpr std::uint64_t DAY = 86400000;

void write_text(const std::filesystem::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

TEST(UpdateRecord, FileFormIsIndentedWithEveryKey) {
    EXPECT_EQ(persisted_to_text(Persisted{}),
              "{\n  \"last_success_ms\": null,\n  \"tracking_since_ms\": null,\n  \"startup_attempt\": null\n}");
    const Persisted full{1765000000000, 1764000000000, StartupAttempt{"0.4.0", "0.3.0"}};
    EXPECT_EQ(persisted_to_text(full),
              "{\n  \"last_success_ms\": 1765000000000,\n  \"tracking_since_ms\": 1764000000000,\n"
              "  \"startup_attempt\": {\n    \"version\": \"0.4.0\",\n    \"from\": \"0.3.0\"\n  }\n}");
    EXPECT_EQ(persisted_from_text(persisted_to_text(full)), full);
}

TEST(UpdateRecord, ReadingGivesAllEmptyForAnythingButSuchAnObject) {
    // Unknown keys are ignored and missing ones stay empty; trailing white space, as in the next
    // case, is accepted.
    EXPECT_EQ(persisted_from_text(R"({"last_success_ms":5,"other":[1]})"), (Persisted{5, {}, {}}));
    EXPECT_EQ(persisted_from_text(R"({"startup_attempt":{"version":"0.4.0","from":"0.3.0"}} )"),
              (Persisted{{}, {}, StartupAttempt{"0.4.0", "0.3.0"}}));
    // One bad value empties the whole record, not just its own field. Negative and fractional
    // times, a half-filled attempt, text after the object and a repeated key all count as bad.
    for (const char* bad : {R"({"last_success_ms":"5"})", R"({"last_success_ms":-1})", R"({"last_success_ms":1.5})",
                            R"({"tracking_since_ms":5} x)", R"({"startup_attempt":{"version":"0.4.0"}})",
                            R"({"startup_attempt":{"version":"0.4.0","from":3}})", R"([5, 6, null])", "",
                            R"({"last_success_ms":5,"last_success_ms":6})"})
        EXPECT_EQ(persisted_from_text(bad), Persisted{}) << bad;
}

TEST_F(UpdateTest, ASuccessKeepsTheOtherFieldsAndReplacesADamagedFile) {
    // The string in last_success_ms makes the file unreadable as a whole, so the valid 7 is lost
    // too and tracking_since_ms comes out null.
    write_text(dir.path / "update.json", R"({"last_success_ms":"yesterday","tracking_since_ms":7})");
    record_check_success(*app, 123);
    EXPECT_EQ(file_content(dir.path / "update.json"),
              "{\n  \"last_success_ms\": 123,\n  \"tracking_since_ms\": null,\n  \"startup_attempt\": null\n}");
    record_startup_attempt(*app, "0.4.0", "0.3.0");
    record_check_success(*app, 456);
    EXPECT_EQ(load_persisted(*app), (Persisted{456, {}, StartupAttempt{"0.4.0", "0.3.0"}}));
}

// The age is measured from the last answer, or from the start of tracking if there never was one,
// and must exceed seven days: exactly 7 * DAY is still offline, 8 * DAY is an error. A waiting
// download keeps the state at ready, though the message still tells of the week.
TEST_F(UpdateTest, AFailedCheckIsOfflineUntilAWeekHasPassedWithoutAnAnswer) {
    struct Case {
        const char* name;
        Persisted before;
        std::optional<std::string> pending;
        std::string state;
        bool over_week;
    };
    // Unsigned, so for an answer dated now + DAY a plain subtraction would wrap to a huge age;
    // that case must still read as offline.
    const std::uint64_t now = static_cast<std::uint64_t>(clock.unix_ms());
    const std::vector<Case> cases = {
        {"first failure ever", {}, {}, "offline", false},
        {"answer eight days ago", {now - 8 * DAY, {}, {}}, {}, "error", true},
        {"answer eight days ago, download waiting", {now - 8 * DAY, {}, {}}, "0.4.0", "ready", true},
        {"answer exactly a week ago", {now - 7 * DAY, {}, {}}, {}, "offline", false},
        {"clock set back before the answer", {now + DAY, {}, {}}, {}, "offline", false},
        {"never answered, failing for eight days", {{}, now - 8 * DAY, {}}, {}, "error", true},
        {"last answer counts before tracking", {now - DAY, now - 30 * DAY, {}}, {}, "offline", false},
    };
    for (const auto& c : cases) {
        reset_update_state();
        clear_events();
        std::filesystem::remove(dir.path / "update.json");
        // For an empty record no file is written, so the first case starts with none on disk.
        if (c.before != Persisted{}) save_persisted(*app, c.before);
        if (c.pending) put_pending(*c.pending);
        set_status_downloading(*app, "0.9.0", 1);  // an `available` that only a pending one replaces

        record_check_failure(*app, "Couldn't connect to server");

        const auto s = statuses().back();
        EXPECT_EQ(s["state"], c.state) << c.name;
        EXPECT_EQ(s["available"], c.pending ? nlohmann::ordered_json(*c.pending) : nlohmann::ordered_json("0.9.0"))
            << c.name;
        // A failed check leaves the time of the earlier check alone: 1 is the value passed to
        // set_status_downloading.
        EXPECT_EQ(s["checked_at_ms"], 1) << c.name;
        EXPECT_EQ(s["message"], c.over_week ? "Od ponad tygodnia nie mogę sprawdzić aktualizacji: Couldn't connect to server"
                                            : "Nie mogę teraz sprawdzić aktualizacji.")
            << c.name;
        const Persisted after = load_persisted(*app);
        // Only the first failure, with nothing recorded, writes to the record: it starts tracking
        // at the current time.
        if (c.before == Persisted{})
            EXPECT_EQ(after, (Persisted{{}, now, {}})) << c.name;
        else
            EXPECT_EQ(after, c.before) << c.name;  // tracking starts once, and only without an answer
    }
}

TEST(UpdateRecord, StartupAttemptDiffersUnlessTheSameVersionWasTriedFromThisVersion) {
    EXPECT_TRUE(startup_attempt_differs(std::nullopt, "0.4.0"));
    EXPECT_TRUE(startup_attempt_differs(StartupAttempt{"0.3.9", "0.3.0"}, "0.4.0"));
    EXPECT_TRUE(startup_attempt_differs(StartupAttempt{"0.4.0", "0.2.0"}, "0.4.0"));
    // The running version is 0.3.0, so only this attempt matches in both version and origin; an
    // attempt from 0.2.0 still allows another try.
    EXPECT_FALSE(startup_attempt_differs(StartupAttempt{"0.4.0", "0.3.0"}, "0.4.0"));
}

TEST_F(UpdateTest, WallClockBefore1970ReadsAsZeroAndNoFolderMeansNoFile) {
    // Clamped to zero, as -5 turned into an unsigned number would be a time far in the future.
    clock.set_unix_ms(-5);
    EXPECT_EQ(now_ms(), 0u);
    clock.set_unix_ms(1234);
    EXPECT_EQ(now_ms(), 1234u);

    // With an empty folder path there is nowhere to save, so the save is silently dropped and the
    // load finds an empty record, not 1 and 2.
    app->config_dir.clear();
    EXPECT_FALSE(update_json_path(*app));
    save_persisted(*app, Persisted{1, 2, {}});
    EXPECT_EQ(load_persisted(*app), Persisted{});
}

}  // namespace
}  // namespace orlenta::test
