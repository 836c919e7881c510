/*
 * Runs the update check against a fake release server and judges it by the statuses it sends, the
 * download left pending and the record kept in update.json. A case publishes a description,
 * usually with a signed installer file, calls check() and compares what came out. The check
 * answers true when the server gave a usable description, even if the download that follows fails,
 * and false otherwise. Pending download, events and record outlive a single check, so the loops
 * clear or rewrite whatever the next round must not inherit. The reader, the number helpers, the
 * start-up thread and the writing of the installer into a private folder are tested directly.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include <sys/stat.h>

#include "update/installer_file.h"
#include "update/release_check.h"
#include "update/update_fixture.h"

namespace orlenta::test {
namespace {

using Json = nlohmann::json;

const std::chrono::milliseconds LIMIT{10000};

// The bytes depend only on size and seed, so a test can sign them, serve them and compare the
// result. 7919 leaves 15 when divided by 26, so the default seed gives a, p, e and so on, and all
// 26 letters pass before the pattern repeats.
std::string installer(std::size_t size, char seed = 'a') {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(seed + (i * 7919) % 26);
    return bytes;
}

// Counts file downloads by path, which leaves requests for descriptions out. The count runs over
// the whole test: clear_events() does not set it back.
struct ReleaseCheck : UpdateTest {
    bool check() { return check_for_update(*app, LIMIT); }
    std::size_t downloads() {
        std::size_t n = 0;
        for (const auto& r : cloud.requests())
            if (r.path.starts_with("/files/")) ++n;
        return n;
    }
    // Reads the last status only, so at least one must have been sent since the events were
    // cleared: back() on an empty list is undefined.
    std::string message() { return statuses().back()["message"].get<std::string>(); }
};

// A download is pending beforehand to show that the disabled path leaves it alone, as well as
// sending no request and writing no record.
TEST_F(ReleaseCheck, WithoutAConfiguredKeyNothingIsAsked) {
    update_platform().config_text = "{\"pubkey\": \"ORL_UPDATER_PUBKEY_PLACEHOLDER\"}";
    put_pending("0.4.0");
    EXPECT_FALSE(check());
    EXPECT_EQ(states(), (std::vector<std::string>{"disabled"}));
    EXPECT_EQ(message(), "Aktualizacje jeszcze nie są włączone.");
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "update.json"));
    EXPECT_TRUE(pending());
}

// The addresses fail before any request is made: plain http to another computer, a scheme that is
// not http, text that is no address, and a host without its scheme. Since update.json is not
// written either, such a failure leaves no trace for later checks.
TEST_F(ReleaseCheck, AnAddressThatCannotBePreparedIsAnErrorThatCountsForNothing) {
    const std::string no_scheme = releases.base_url().substr(releases.base_url().find("//") + 2);
    for (const std::string base : {std::string("http://releases.example/integrator"), std::string("ftp://127.0.0.1/x"),
                                   std::string("not an address"), no_scheme}) {
        clear_events();
        update_platform().release_base_url = base;
        EXPECT_FALSE(check()) << base;
        EXPECT_EQ(states(), (std::vector<std::string>{"checking", "error"})) << base;
        EXPECT_TRUE(message().starts_with("Nie mogę przygotować aktualizacji: ")) << message();
    }
    EXPECT_TRUE(cloud.requests().empty());
    EXPECT_FALSE(std::filesystem::exists(dir.path / "update.json"));
}

// Each reply here counts as no answer, whether the server failed, the JSON could not be read or a
// needed field is missing. The check then returns false and asks for no file.
TEST_F(ReleaseCheck, UnansweredOrUnreadableChecksGoThroughTheFailureRule) {
    const std::string url = releases.file_url("x.sh");
    struct Case {
        const char* name;
        FakeReply reply;
        // Empty when only the fixed start of the message is compared, not the reason after it.
        std::string cause;
    };
    // Lists the two platform keys in the order they are tried. The case with version 0.2.0 expects
    // this text too, which shows that the platform entry is looked up before the versions are
    // compared: an old release without an entry is a failure, not "up to date".
    const std::string no_platform =
        R"(None of the fallback platforms `["linux-x86_64-sh", "linux-x86_64"]` were found in the response `platforms` object)";
    std::vector<Case> cases = {
        {"404", FakeReply::text(404, "no"), "Could not fetch a valid release JSON from the remote"},
        {"500", FakeReply::text(500, "down"), "Could not fetch a valid release JSON from the remote"},
        {"not JSON", FakeReply::text(200, "<html>"), ""},
        {"no version", FakeReply::json(200, {{"url", url}, {"signature", "s"}}), "missing field `version`"},
        {"bad version", FakeReply::json(200, {{"version", "0.4"}, {"url", url}, {"signature", "s"}}), ""},
        {"no url", FakeReply::json(200, {{"version", "0.4.0"}, {"signature", "s"}}),
         "the `url` field was not set on the updater response"},
        {"no signature", FakeReply::json(200, {{"version", "0.4.0"}, {"url", url}}),
         "the `signature` field was not set on the updater response"},
        {"other platforms only", FakeReply::json(200, FakeReleases::description("0.4.0", url, "s", "windows-x86_64")),
         no_platform},
        {"not newer, still no entry", FakeReply::json(200, FakeReleases::description("0.2.0", url, "s", "darwin-aarch64")),
         no_platform},
        {"entries without a signature",
         FakeReply::json(200, {{"version", "0.4.0"},
                               {"platforms", {{"linux-x86_64-sh", {{"url", url}}}, {"linux-x86_64", {{"url", url}}}}}}),
         no_platform},
        {"platforms not a map", FakeReply::json(200, {{"version", "0.4.0"}, {"platforms", 5}}), ""},
        {"silent server", FakeReply::closed(), ""},
    };
    // With a download waiting, a failed check ends in "ready" instead of "offline".
    put_pending("0.3.5");
    // The last answer came eight days ago, so the message names the cause.
    const Persisted before{static_cast<std::uint64_t>(clock.unix_ms()) - 8 * 86400000ull, {}, {}};
    // Eight days are 691200000 ms, more than the 604800000 of a week. Writing the same record back
    // in each round keeps the cases independent of one another.
    for (auto& c : cases) {
        clear_events();
        save_persisted(*app, before);
        // The reply is moved out of the case, which is why the loop takes the cases by non-const
        // reference; each reply serves one round.
        releases.answer("stable", std::move(c.reply));
        EXPECT_FALSE(check()) << c.name;
        EXPECT_EQ(states(), (std::vector<std::string>{"checking", "ready"})) << c.name;  // the older download stays
        ASSERT_TRUE(pending()) << c.name;
        EXPECT_EQ(pending()->release.version, "0.3.5");
        // A failed check must not move the time of the last success, or the warning about a week
        // without an answer would never come.
        EXPECT_EQ(load_persisted(*app), before) << c.name;
        const std::string prefix = "Od ponad tygodnia nie mogę sprawdzić aktualizacji: ";
        EXPECT_TRUE(message().starts_with(prefix)) << c.name;
        if (!c.cause.empty()) {
            EXPECT_EQ(message(), prefix + c.cause) << c.name;
        }
    }
    EXPECT_EQ(downloads(), 0u);
    // Nothing pending and a first failure: offline.
    reset_update_state();
    clear_events();
    // Without the record there is no old success to measure a week from, and without a pending
    // download there is nothing to call ready.
    std::filesystem::remove(dir.path / "update.json");
    EXPECT_FALSE(check());
    EXPECT_EQ(states(), (std::vector<std::string>{"checking", "offline"}));
}

TEST_F(ReleaseCheck, TheReaderNamesWhatIsWrongWithADescription) {
    const std::string url = "https://r.example/a.sh";
    EXPECT_EQ(read_release_description(Json{{"version", "0.4.0"}, {"url", url}}.dump()).error(),
              "the `signature` field was not set on the updater response");
    // A wrong type is reported with the value found, apart from the missing-field texts.
    EXPECT_EQ(read_release_description(Json{{"version", 4}, {"url", url}, {"signature", "s"}}.dump()).error(),
              "invalid type: integer `4`, expected a string");
    EXPECT_FALSE(read_release_description("[1]"));
    // 600 nested arrays are well-formed JSON, yet the reader must return an error for them.
    EXPECT_FALSE(read_release_description(std::string(600, '[') + std::string(600, ']')));
    // The first key wins when its entry is usable; an incomplete one is passed over.
    auto both = read_release_description(
        Json{{"version", "v1.0.0-rc.1"},
             {"platforms", {{"linux-x86_64", {{"url", url + "2"}, {"signature", "b"}}},
                            {"linux-x86_64-sh", {{"url", url + "1"}, {"signature", "a"}}}}}}
            .dump());
    // The JSON library sorts object keys, so the text holds linux-x86_64 before linux-x86_64-sh.
    // The "-sh" entry winning therefore comes from the reader's preference, not from the order in
    // the document. The leading "v" of the version is dropped while the pre-release part stays.
    ASSERT_TRUE(both) << both.error();
    EXPECT_EQ(both->url, url + "1");
    EXPECT_EQ(both->version, "1.0.0-rc.1");
    auto fallback = read_release_description(
        Json{{"version", "0.4.0"},
             {"platforms", {{"linux-x86_64-sh", {{"url", url + "1"}}}, {"linux-x86_64", {{"url", url + "2"}, {"signature", "b"}}}}}}
            .dump());
    ASSERT_TRUE(fallback) << fallback.error();
    EXPECT_EQ(fallback->url, url + "2");
    EXPECT_EQ(fallback->signature, "b");
}

// No content, the same version and an older one all mean there is nothing newer, so even a
// verified 0.3.5 that was waiting is dropped and the success is recorded.
TEST_F(ReleaseCheck, NoNewerReleaseDropsTheWaitingDownload) {
    const std::string url = releases.file_url("x.sh");
    for (auto reply : {FakeReply::text(204, ""), FakeReply::json(200, FakeReleases::description("0.3.0", url, "s")),
                       FakeReply::json(200, FakeReleases::description("v0.2.9", url, "s")),
                       FakeReply::json(200, FakeReleases::description("0.3.1-rc.1", url, "s")).after(std::chrono::milliseconds(0))}) {
        // This round takes the other path: a pre-release of 0.3.1 sorts below 0.3.1 but above
        // 0.3.0. Its failed download leaves the pending 0.3.5 in place, hence "ready".
        const bool prerelease_of_newer = reply.body.find("0.3.1-rc.1") != std::string::npos;
        reset_update_state();
        clear_events();
        put_pending("0.3.5");
        releases.answer("stable", reply);
        // Gives each round its own time, so a checked_at_ms or last success left from the round
        // before would not match.
        clock.advance(std::chrono::seconds(1));
        EXPECT_TRUE(check());
        if (prerelease_of_newer) {
            // 0.3.1-rc.1 is newer than 0.3.0: it is downloaded (and refused here: unsigned).
            EXPECT_EQ(states().back(), "ready");
            continue;
        }
        EXPECT_EQ(states(), (std::vector<std::string>{"checking", "uptodate"})) << reply.body;
        EXPECT_EQ(statuses().back()["checked_at_ms"], clock.unix_ms());
        EXPECT_EQ(statuses().back()["available"], nullptr);
        EXPECT_EQ(message(), "Masz najnowszą wersję.");
        EXPECT_FALSE(pending());
        EXPECT_EQ(load_persisted(*app).last_success_ms, static_cast<std::uint64_t>(clock.unix_ms()));
    }
    // The one request belongs to the pre-release; the other three rounds stop at the reply to the
    // check.
    EXPECT_EQ(downloads(), 1u);
}

TEST_F(ReleaseCheck, ANewerReleaseIsDownloadedWithProgressAndVerified) {
    const std::string bytes = installer(3 << 20);
    const std::string url = releases.add_file("orlenta-0.4.0.sh", bytes);
    // The description says v0.4.0 while the signature names 0.4.0, so the two are compared after
    // the "v" is removed.
    releases.publish("stable", FakeReleases::description("v0.4.0", url, key->sign_release(bytes, "0.4.0")));

    EXPECT_TRUE(check());

    const auto sent = statuses();
    // Five statuses are checking, downloading without a percentage, at least two percentages, and
    // ready.
    ASSERT_GE(sent.size(), 5u);
    EXPECT_EQ(sent.front()["state"], "checking");
    EXPECT_EQ(sent[1]["state"], "downloading");
    EXPECT_EQ(sent[1]["progress"], nullptr);
    EXPECT_EQ(sent[1]["available"], "0.4.0");
    EXPECT_EQ(sent[1]["message"], "Pobieram wersję 0.4.0…");
    EXPECT_EQ(sent.back()["state"], "ready");
    EXPECT_EQ(sent.back()["message"], "Wersja 0.4.0 czeka na instalację.");
    // Starts below zero so that 0 may be the first percentage.
    int last = -1;
    // Skips the first two statuses and the last one. Each percentage must be greater than the one
    // before, so none is sent twice however many pieces the file arrives in.
    for (std::size_t i = 2; i + 1 < sent.size(); ++i) {
        ASSERT_EQ(sent[i]["state"], "downloading");
        const int p = sent[i]["progress"].get<int>();
        EXPECT_GT(p, last);
        EXPECT_LE(p, 100);
        last = p;
    }
    EXPECT_EQ(last, 100);
    // Three statuses carry no percentage, and 0 to 100 allows at most 101 others.
    EXPECT_LE(sent.size() - 3, 101u);

    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->release.version, "0.4.0");
    EXPECT_EQ(pending()->bytes, bytes);
    const auto download = cloud.requests_to("GET", "/files/orlenta-0.4.0.sh");
    ASSERT_EQ(download.size(), 1u);
    EXPECT_EQ(download[0].header("accept"), "application/octet-stream");
    EXPECT_EQ(cloud.requests_to("GET", releases.description_path("stable"))[0].header("accept"), "application/json");
    EXPECT_EQ(tray().menu.items.size(), 3u);

    // The same release again: nothing is fetched, the download waits on.
    clear_events();
    // The description is asked for again, but since its version is already pending the file is
    // not: the count stays at 1.
    EXPECT_TRUE(check());
    EXPECT_EQ(states(), (std::vector<std::string>{"checking", "ready"}));
    EXPECT_EQ(downloads(), 1u);
}

// Without a total no percentage can be worked out, so "downloading" is sent once, with no updates
// after it. The release is published on "dev" only, so the check also has to follow the chosen
// channel.
TEST_F(ReleaseCheck, AReplyWithoutALengthShowsNoProgress) {
    const std::string bytes = installer(300000);
    const std::string url = releases.add_file("a.sh", FakeReply::bytes(bytes).without_length());
    releases.publish("dev", FakeReleases::description("0.4.0", url, key->sign_release(bytes, "0.4.0")));
    set_channel("dev");
    EXPECT_TRUE(check());
    EXPECT_EQ(states(), (std::vector<std::string>{"checking", "downloading", "ready"}));
    ASSERT_TRUE(pending());
    EXPECT_EQ(pending()->bytes, bytes);
}

TEST_F(ReleaseCheck, SignaturesMadeByMinisignInEitherFormAreAccepted) {
    const std::string bytes = installer(5000);
    const std::string url = releases.add_file("l.sh", bytes);
    // The last argument asks for minisign's legacy form, which signs the file itself rather than
    // its hash. The trusted comment holds fields separated by tabs, and the version is read from
    // there.
    const std::string legacy = key->sign(bytes, "timestamp:1\tversion:0.4.0", true);
    releases.publish("stable", FakeReleases::description("0.4.0", url, legacy));
    EXPECT_TRUE(check());
    EXPECT_EQ(states().back(), "ready");
    ASSERT_TRUE(pending());
}

// Each case spoils one thing about an otherwise good 0.5.0 release and expects the cause that
// belongs to it, with the older download untouched.
TEST_F(ReleaseCheck, AFailedDownloadStoresNothingAndKeepsTheOlderOne) {
    const std::string bytes = installer(20000);
    const std::string good = key->sign_release(bytes, "0.5.0");
    std::string tampered_bytes = bytes;
    // Flips one bit and keeps the length, so only the signature can tell the difference.
    tampered_bytes[12345] ^= 1;
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string cause;  // empty: any text
    };
    // The file goes in first because its address is needed for the description. Every call
    // replaces both b.sh and the stable description, so the cases run serve just before their
    // check.
    const auto serve = [&](FakeReply file, const std::string& signature) {
        const std::string url = releases.add_file("b.sh", std::move(file));
        releases.publish("stable", FakeReleases::description("0.5.0", url, signature));
    };
    // Two cases together tie the version to the signature. An installer signed as 0.3.1 is refused
    // when offered as 0.5.0, and rewriting its trusted comment to say 0.5.0 does not help, because
    // that comment is signed as well.
    std::vector<Case> cases = {
        {"404", [&] { serve(FakeReply::text(404, "gone"), good); },
         "`Download request failed with status: 404 Not Found`"},
        {"599", [&] { serve(FakeReply::text(599, "odd"), good); },
         "`Download request failed with status: 599 <unknown status code>`"},
        // A redirect without an address to follow is the answer; its phrase is the standard one.
        {"302 without an address", [&] { serve(FakeReply::text(302, "moved"), good); },
         "`Download request failed with status: 302 Found`"},
        {"tampered bytes", [&] { serve(FakeReply::bytes(tampered_bytes), good); },
         "the signature does not match the downloaded file"},
        {"another key", [&] { serve(FakeReply::bytes(bytes), other_key->sign_release(bytes, "0.5.0")); },
         "the signature was made with another key"},
        {"forged trusted comment",
         [&] { serve(FakeReply::bytes(bytes), with_trusted_comment(key->sign_release(bytes, "0.3.1"), "timestamp:1\tversion:0.5.0")); },
         "the signature's trusted comment has been altered"},
        {"an older signed installer offered as new",
         [&] { serve(FakeReply::bytes(bytes), key->sign_release(bytes, "0.3.1")); },
         "the signature was made for version 0.3.1, not 0.5.0"},
        {"no version signed", [&] { serve(FakeReply::bytes(bytes), key->sign(bytes, "timestamp:1\tfile:b.sh")); },
         "the signature's trusted comment names no version"},
        {"signature not base64", [&] { serve(FakeReply::bytes(bytes), "%%%"); }, "the signature is not valid base64"},
        {"broken off", [&] {
             // Promises 20000 bytes and delivers 5000, so the end of the connection must not pass
             // for the end of the file.
             serve(FakeReply::raw("HTTP/1.1 200 OK\r\nContent-Length: 20000\r\n\r\n" + bytes.substr(0, 5000)), good);
         }, ""},
        {"redirect to plain http", [&] { serve(FakeReply::redirect(302, "http://10.0.0.1/b.sh"), good); },
         "plain http is refused except to this computer; use https://"},
        // The library would guess plain http for it.
        {"installer address without a scheme", [&] {
             const std::string url = releases.add_file("b.sh", FakeReply::bytes(bytes));
             releases.publish("stable", FakeReleases::description("0.5.0", url.substr(url.find("//") + 2), good));
         }, "not a valid https:// address"},
    };
    // Older than the 0.5.0 on offer, so a download is attempted in every round. It is set once and
    // never renewed: it has to survive all the cases.
    put_pending("0.4.0", "older verified installer");
    for (auto& c : cases) {
        clear_events();
        c.serve();
        // True although the download fails, because the server did answer with a usable
        // description.
        EXPECT_TRUE(check()) << c.name;
        const auto s = statuses().back();
        EXPECT_EQ(s["state"], "ready") << c.name;
        EXPECT_EQ(s["available"], "0.4.0") << c.name;
        const std::string prefix = "Nie udało się pobrać wersji 0.5.0: ";
        if (c.cause.empty())
            EXPECT_TRUE(s["message"].get<std::string>().starts_with(prefix)) << c.name << ": " << s["message"];
        else
            EXPECT_EQ(s["message"], prefix + c.cause) << c.name;
        ASSERT_TRUE(pending());
        EXPECT_EQ(pending()->bytes, "older verified installer") << c.name;
    }

    // Nothing older: the failure is an error.
    reset_update_state();
    // The same 404 with nothing to fall back on ends in "error" instead of "ready".
    clear_events();
    serve(FakeReply::text(404, "gone"), good);
    EXPECT_TRUE(check());
    EXPECT_EQ(states(), (std::vector<std::string>{"checking", "downloading", "error"}));
    EXPECT_FALSE(pending());
}

// The installer is correctly signed, so its size is the only reason to refuse it.
TEST_F(ReleaseCheck, AnInstallerAboveTheLimitIsAFailedDownload) {
    update_platform().max_installer_bytes = 100000;
    const std::string bytes = installer(150000);
    // With a length the excess is known before the body arrives; without one it shows only by
    // counting the bytes received. Both must end in the same message.
    for (bool announced : {true, false}) {
        reset_update_state();
        clear_events();
        FakeReply file = FakeReply::bytes(bytes);
        if (!announced) file = std::move(file).without_length();
        const std::string url = releases.add_file("big.sh", std::move(file));
        releases.publish("stable", FakeReleases::description("0.4.0", url, key->sign_release(bytes, "0.4.0")));
        EXPECT_TRUE(check());
        EXPECT_EQ(statuses().back()["state"], "error");
        EXPECT_TRUE(message().find("limit of 100000") != std::string::npos) << message();
        EXPECT_FALSE(pending());
    }
}

TEST(ReleaseCheckParts, ContentLengthAndPercent) {
    // A leading plus is accepted, while signs without digits, spaces, hex and fractions are not.
    // The largest 64-bit number still fits; one more overflows and gives no value instead of
    // wrapping round.
    EXPECT_EQ(content_length_value("123"), 123u);
    EXPECT_EQ(content_length_value("+7"), 7u);
    EXPECT_EQ(content_length_value("18446744073709551615"), UINT64_MAX);
    for (const char* bad : {"", "+", "-1", "1 2", "18446744073709551616", "0x10", "1.0"})
        EXPECT_FALSE(content_length_value(bad)) << bad;
    // Percentages round down, so 999 of 1000 is 99 and 100 appears only when everything is there.
    // More bytes than announced stay at 100, and the largest 64-bit total must not overflow on the
    // way. A total that is zero or unknown gives no percentage, which is different from 0.
    EXPECT_EQ(download_percent(0, 1000), 0);
    EXPECT_EQ(download_percent(999, 1000), 99);
    EXPECT_EQ(download_percent(5000, 1000), 100);
    EXPECT_EQ(download_percent(UINT64_MAX, UINT64_MAX), 100);
    EXPECT_FALSE(download_percent(10, 0));
    EXPECT_FALSE(download_percent(10, std::nullopt));
}

TEST_F(ReleaseCheck, TheStartUpCheckThreadSendsWhetherTheServerAnswered) {
    releases.answer("stable", FakeReply::text(204, ""));
    std::promise<bool> sender;
    // The future has to be taken before the promise is moved into the thread.
    auto answered = sender.get_future();
    std::thread t(update_check_thread, app, std::move(sender));
    EXPECT_TRUE(answered.get());
    t.join();
    // Once the thread has been joined the update lock must be free again, or no later check could
    // start.
    EXPECT_TRUE(UPDATE_LOCK().try_lock());
    UPDATE_LOCK().unlock();

    // A receiver that gave up waiting: the check still runs to its end.
    releases.answer("stable", FakeReply::text(500, ""));
    // The future is destroyed before the thread starts. Setting a value on such a promise is
    // allowed and simply reaches nobody.
    std::promise<bool> orphan;
    { auto dropped = orphan.get_future(); }
    std::thread late(update_check_thread, app, std::move(orphan));
    late.join();
    // Shows that the late check ran to its end: it failed soon after a good answer and with
    // nothing pending, which is "offline".
    EXPECT_EQ(states().back(), "offline");
}

}  // namespace
}  // namespace orlenta::test

namespace orlenta::test {
namespace {

// Writing the same update twice must give two separate folders directly under the parent, so one
// start cannot disturb the file of another.
TEST(InstallerFile, IsWrittenIntoANewFolderOnlyThisUserCanReach) {
    TempDir parent;
    const PendingUpdate update{UpdateRelease{"0.4.0", {}, {}, "https://x/a.sh", "sig"}, "#!/bin/sh\nexit 0\n"};
    auto first = write_installer_privately(update, parent.path);
    auto second = write_installer_privately(update, parent.path);
    ASSERT_TRUE(first && second);
    EXPECT_NE(first->parent_path(), second->parent_path());
    EXPECT_EQ(first->parent_path().parent_path(), parent.path);
    struct stat folder {}, file {};
    // lstat does not follow links, so a symbolic link in place of the folder or the file would be
    // noticed.
    ASSERT_EQ(::lstat(first->parent_path().c_str(), &folder), 0);
    ASSERT_EQ(::lstat(first->c_str(), &file), 0);
    // The mask also covers the set-id and sticky bits, so the mode must be exactly 0700.
    EXPECT_EQ(folder.st_mode & 07777, 0700u);
    EXPECT_TRUE(S_ISREG(file.st_mode));
    // Group and others get no rights at all, while the owner must be able to run the file.
    EXPECT_EQ(file.st_mode & 0077, 0u);
    EXPECT_TRUE(file.st_mode & S_IXUSR);
    std::ifstream in(*first, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), update.bytes);

    // Takes the path of the file but removes the folder around it.
    remove_installer_folder(*first);
    EXPECT_FALSE(std::filesystem::exists(first->parent_path()));
    // A parent that does not exist is a failure; it is not created.
    EXPECT_FALSE(write_installer_privately(update, parent.path / "missing"));
}

}  // namespace
}  // namespace orlenta::test
