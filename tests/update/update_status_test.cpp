/*
 * Drives the setters of the shared update status and checks what comes out on each side: the JSON
 * statuses sent, the channel worked out from the stored settings, the tray menu and the release
 * address. The status and the version last shown in the tray are reached without the app, through
 * locks, so tests can compare them with what was sent or drawn. Order matters within a test, since
 * each setter builds on the status the one before it left.
 */
#include <gtest/gtest.h>

#include "cloud/api_client.h"
#include "update/update_fixture.h"

namespace orlenta::test {
namespace {

using Json = nlohmann::ordered_json;

// The exact text is compared, so the order of the keys counts, and absent values must appear as
// null instead of being left out.
TEST_F(UpdateTest, InitialStatusIsIdleOnTheDevChannel) {
    EXPECT_EQ(update_status_json(UpdateStatus{}).dump(),
              R"({"current":"0.3.0","channel":"dev","state":"idle","available":null,"progress":null,"checked_at_ms":null,"message":"Jeszcze nie sprawdzano."})");
}

TEST_F(UpdateTest, ChannelFollowsTheStoredWordThenTheApiHost) {
    // The production host as the build names it, in the forms the rule must see through.
    std::string host = default_api_base_url();
    host = host.substr(host.find("://") + 3);
    host = host.substr(0, host.find_first_of("/:"));
    std::string upper;
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char c : host) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    struct Case {
        std::optional<std::string> channel;
        std::optional<std::string> api_url;
        UpdateChannel expected;
    };
    // A known stored word wins over the address, after trimming and ignoring case. Otherwise the
    // whole host decides, so one that merely begins with the production host gives Dev. An absent
    // address means the built-in one and gives Stable, while a blank one gives Dev.
    const std::vector<Case> cases = {
        {" Stable\t", "https://elsewhere.example", UpdateChannel::Stable},
        {"DEV", std::nullopt, UpdateChannel::Dev},
        {"beta", std::nullopt, UpdateChannel::Stable},  // ignored: the built-in address decides
        {std::nullopt, "HTTPS://" + upper + ":8443/v1?x#y", UpdateChannel::Stable},
        {std::nullopt, "  " + host + "/api", UpdateChannel::Stable},
        {std::nullopt, "https://" + host + ".evil.example", UpdateChannel::Dev},
        {std::nullopt, "https://staging.example", UpdateChannel::Dev},
        {std::nullopt, "   ", UpdateChannel::Dev},
        {"", "http://127.0.0.1:9", UpdateChannel::Dev},
    };
    for (const auto& c : cases) {
        Stored s;
        s.update_channel = c.channel;
        s.api_url = c.api_url;
        // Stops at a failed save, since the check below would otherwise judge the settings of an
        // earlier case.
        ASSERT_TRUE(save_stored(*app, s));
        EXPECT_EQ(resolve_update_channel(*app), c.expected) << c.channel.value_or("-") << " " << c.api_url.value_or("-");
    }
    // With no settings file the result is the same as with neither value stored.
    std::filesystem::remove(dir.path / "connector.json");
    EXPECT_EQ(resolve_update_channel(*app), UpdateChannel::Stable);
}

TEST_F(UpdateTest, EveryChangeRecomputesTheChannelAndSendsTheStatus) {
    set_channel("dev");
    set_status_checking(*app);
    set_channel("stable");
    // A snapshot follows connector.json without a change of the status.
    EXPECT_EQ(update_status_snapshot(*app).channel, "stable");
    {
        // Reads the status itself: the snapshot above answered "stable" without writing that back.
        // The block ends the lock before the next setter changes the same status.
        Guarded<UpdateStatus>::Lock lock(UPDATE_STATUS());
        EXPECT_EQ(lock.state().channel, "dev");
    }
    set_status_disabled(*app);
    const auto sent = statuses();
    // Two setters, two statuses: neither storing a channel nor taking a snapshot sends one.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["channel"], "dev");
    EXPECT_EQ(sent[0]["message"], "Sprawdzam aktualizacje…");
    EXPECT_EQ(sent[1].dump(),
              R"({"current":"0.3.0","channel":"stable","state":"disabled","available":null,"progress":null,"checked_at_ms":null,"message":"Aktualizacje jeszcze nie są włączone."})");
}

TEST_F(UpdateTest, SettersSetTheirFieldsAndProgressOnlyWhileDownloading) {
    // Outside a download the number is dropped, yet a status still goes out, which is why the
    // first expected line is the idle one.
    set_update_progress(*app, 40);
    set_status_downloading(*app, "0.4.0", 111);
    set_update_progress(*app, 40);
    // Leaving the download clears the 40, while the check time 111 stays until a setter brings a
    // new one.
    set_status_ready(*app, "0.4.0");
    set_update_progress(*app, 50);
    set_status_installing(*app, "0.4.0");
    // A failed install goes back to ready, so the version stays on offer and only the message
    // carries the reason.
    set_status_install_failed(*app, "0.4.0", "Permission denied");
    // The second argument is the version still held from before, the third the one that failed.
    // With none held the state is error; with 0.4.0 held, as in the next call, it is ready
    // although the message speaks of 0.5.0.
    set_status_download_failed(*app, std::nullopt, "0.5.0", "`Download request failed with status: 404 Not Found`");
    set_status_download_failed(*app, "0.4.0", "0.5.0", "timeout");
    // Here the state is error but the held version 0.4.0 stays available.
    set_status_prepare_failed(*app, "relative URL without a base");
    set_status_up_to_date(*app, 222);
    set_status_already_downloaded(*app, "0.4.0", 333);

    std::vector<std::string> lines;
    for (const auto& s : statuses()) {
        Json j = s;
        // These two fields have their own tests above; without them the lines show only what the
        // setters change.
        j.erase("current");
        j.erase("channel");
        lines.push_back(j.dump());
    }
    const std::vector<std::string> expected = {
        R"({"state":"idle","available":null,"progress":null,"checked_at_ms":null,"message":"Jeszcze nie sprawdzano."})",
        R"({"state":"downloading","available":"0.4.0","progress":null,"checked_at_ms":111,"message":"Pobieram wersję 0.4.0…"})",
        R"({"state":"downloading","available":"0.4.0","progress":40,"checked_at_ms":111,"message":"Pobieram wersję 0.4.0…"})",
        R"({"state":"ready","available":"0.4.0","progress":null,"checked_at_ms":111,"message":"Wersja 0.4.0 czeka na instalację."})",
        R"({"state":"ready","available":"0.4.0","progress":null,"checked_at_ms":111,"message":"Wersja 0.4.0 czeka na instalację."})",
        R"({"state":"installing","available":"0.4.0","progress":null,"checked_at_ms":111,"message":"Instaluję wersję 0.4.0…"})",
        R"({"state":"ready","available":"0.4.0","progress":null,"checked_at_ms":111,"message":"Instalacja wersji 0.4.0 się nie udała: Permission denied"})",
        R"({"state":"error","available":null,"progress":null,"checked_at_ms":111,"message":"Nie udało się pobrać wersji 0.5.0: `Download request failed with status: 404 Not Found`"})",
        R"({"state":"ready","available":"0.4.0","progress":null,"checked_at_ms":111,"message":"Nie udało się pobrać wersji 0.5.0: timeout"})",
        R"({"state":"error","available":"0.4.0","progress":null,"checked_at_ms":111,"message":"Nie mogę przygotować aktualizacji: relative URL without a base"})",
        R"({"state":"uptodate","available":null,"progress":null,"checked_at_ms":222,"message":"Masz najnowszą wersję."})",
        R"({"state":"ready","available":"0.4.0","progress":null,"checked_at_ms":333,"message":"Wersja 0.4.0 czeka na instalację."})",
    };
    // Comparing the whole list also catches a status sent too often or not at all.
    EXPECT_EQ(lines, expected);
}

TEST_F(UpdateTest, TrayOffersTheRestartItemOnlyWhileADownloadIsReady) {
    const auto items = [&] {
        std::vector<std::string> ids;
        for (const auto& i : tray().menu.items) ids.push_back(i.id);
        return ids;
    };
    // Counts the menu rebuilds the fake tray recorded, to tell a needless rebuild from an
    // unchanged menu.
    const auto menus = [&] { return std::count(tray().calls.begin(), tray().calls.end(), "menu"); };

    set_status_downloading(*app, "0.4.0", 1);
    EXPECT_EQ(menus(), 0);  // nothing ready, nothing shown: no rebuild
    set_status_ready(*app, "0.4.0");
    EXPECT_EQ(items(), (std::vector<std::string>{"show", "update-restart", "quit"}));
    EXPECT_EQ(tray().menu.items[1].text, "Uruchom ponownie, żeby zaktualizować (0.4.0)");
    // The same version again leaves the count at 1.
    set_status_ready(*app, "0.4.0");
    EXPECT_EQ(menus(), 1);
    set_status_checking(*app);
    EXPECT_EQ(items(), (std::vector<std::string>{"show", "quit"}));
    set_status_already_downloaded(*app, "0.4.0", 2);
    EXPECT_EQ(items(), (std::vector<std::string>{"show", "update-restart", "quit"}));
    // Shown, taken away by the check, shown again: three rebuilds.
    EXPECT_EQ(menus(), 3);

    // Without a tray the version is not taken as shown, so a later change tries again.
    auto shown = app->trays[std::string(MAIN_TRAY_ID)];
    app->trays.clear();
    set_status_checking(*app);
    {
        // The check had no tray to take the item from, so the version on record must still be the
        // one the old menu shows.
        Guarded<std::optional<std::string>>::Lock lock(TRAY_UPDATE_VERSION());
        EXPECT_EQ(lock.state(), "0.4.0");
    }
    app->trays[std::string(MAIN_TRAY_ID)] = shown;
    // Nothing is ready now either, but the record still says 0.4.0, and that difference triggers
    // the rebuild. Had the record been cleared earlier, the item would have stayed.
    set_status_installing(*app, "0.4.0");
    EXPECT_EQ(items(), (std::vector<std::string>{"show", "quit"}));
}

TEST_F(UpdateTest, ReleaseAddressNamesTheChannelAndThisPlatform) {
    update_platform().release_base_url = "https://releases.example/integrator";
    EXPECT_EQ(update_endpoint_url(UpdateChannel::Stable), "https://releases.example/integrator/stable/latest-linux.json");
    EXPECT_EQ(update_endpoint_url(UpdateChannel::Dev), "https://releases.example/integrator/dev/latest-linux.json");
    // The built-in one is https with the path "/integrator".
    EXPECT_TRUE(default_release_base_url().starts_with("https://"));
    // The base ends without a slash, the form the addresses above are built from.
    EXPECT_TRUE(default_release_base_url().ends_with("/integrator"));
}

}  // namespace
}  // namespace orlenta::test
