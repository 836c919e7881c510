/*
 * Runs set_tray_status and build_tray_menu against a fake tray that records the calls it gets. A
 * status request is compared with TRAY_STATUS_CACHE, so the expected calls depend on the requests
 * made before it. The tests cover repeated requests, a missing tray, a refused image and requests
 * from several threads, then the menu, which is built separately from the status.
 */
#include <gtest/gtest.h>

#include <thread>

#include "host/tray_fixture.h"
#include "host/tray_status.h"

using namespace orlenta;
using orlenta::test::TrayTest;

TEST_F(TrayTest, ChangesOnlyWhatDiffers) {
    // The rows form one sequence: the cache is kept between them, so moving a row changes the
    // calls expected after it. Going from Unpaired to Offline sends only a tooltip because the
    // image stays the same. A blank organization name, even one made of a no-break space, gives
    // the tooltip without a name, while " Druga " keeps its spaces.
    struct Step {
        TrayStatus status;
        std::optional<std::string> org;
        std::vector<std::string> calls;
    } steps[] = {
        {TrayStatus::Unpaired, std::nullopt, {"image", "tooltip:Integrator Orlenta: niesparowany"}},
        {TrayStatus::Offline, std::nullopt, {"tooltip:Integrator Orlenta: bez łączności"}},
        {TrayStatus::Offline, "ignored", {}},
        {TrayStatus::Connected, "Lecznica Azor", {"image", "tooltip:Integrator Orlenta: połączono z Lecznica Azor"}},
        {TrayStatus::Connected, "Lecznica Azor", {}},
        {TrayStatus::Connected, " Druga ", {"tooltip:Integrator Orlenta: połączono z  Druga "}},
        {TrayStatus::Connected, " \t\xC2\xA0", {"tooltip:Integrator Orlenta: połączono"}},
        {TrayStatus::Connected, std::nullopt, {}},
        {TrayStatus::Unpaired, std::nullopt, {"image", "tooltip:Integrator Orlenta: niesparowany"}},
    };
    for (const auto& s : steps) {
        tray().calls.clear();
        set_tray_status(*app, s.status, s.org);
        EXPECT_EQ(tray().calls, s.calls) << int(s.status) << " " << s.org.value_or("-");
    }
}

TEST_F(TrayTest, ImagesAreTheTwoCompiledGlyphs) {
    set_tray_status(*app, TrayStatus::Connected, "X");
    const RgbaImage green = tray().image;
    set_tray_status(*app, TrayStatus::Offline, std::nullopt);
    const RgbaImage grey = tray().image;
    EXPECT_EQ(green.width, 32u);
    EXPECT_EQ(grey.height, 32u);
    EXPECT_EQ(green.pixels.size(), 32u * 32 * 4);
    EXPECT_NE(green.pixels, grey.pixels);
    // Green (#0CA37D) shows in the connected glyph; the other is all grey (#8E8E93).
    auto greenish = [](const RgbaImage& img) {
        // Pixels are four bytes each, with alpha at offset 3. Green must exceed red by more than
        // 60: #0CA37D gives 163 - 12 = 151, while #8E8E93 gives 0.
        for (std::size_t i = 0; i < img.pixels.size(); i += 4)
            if (img.pixels[i + 3] > 128 && img.pixels[i + 1] > img.pixels[i] + 60) return true;
        return false;
    };
    EXPECT_TRUE(greenish(green));
    EXPECT_FALSE(greenish(grey));
}

TEST_F(TrayTest, WithoutATrayNothingIsRecordedAndARefusedImageIsNotRetried) {
    app->trays.clear();
    set_tray_status(*app, TrayStatus::Unpaired, std::nullopt);
    // Had the cache been filled without a tray, the same request would be skipped once a tray
    // exists.
    EXPECT_FALSE(TRAY_STATUS_CACHE().value.shown_tooltip.has_value());

    app->trays["main-tray"] = std::make_shared<test::FakeTray>();
    tray().fail_image = true;
    set_tray_status(*app, TrayStatus::Unpaired, std::nullopt);
    EXPECT_EQ(tray().calls, (std::vector<std::string>{"image", "tooltip:Integrator Orlenta: niesparowany"}));
    // The refused image still counts as shown, so repeating the request sends neither the image
    // nor the tooltip.
    tray().calls.clear();
    set_tray_status(*app, TrayStatus::Unpaired, std::nullopt);
    EXPECT_TRUE(tray().calls.empty());
}

TEST_F(TrayTest, CallsFromOtherThreadsAreAppliedOneAfterAnother) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i)
        threads.emplace_back([this, i] { set_tray_status(*app, TrayStatus::Connected, "K" + std::to_string(i)); });
    // Which thread comes last is not fixed, so the check compares the cache with the tray instead
    // of expecting a certain name.
    for (auto& t : threads) t.join();
    // The cache describes the request that was applied last.
    EXPECT_EQ(*TRAY_STATUS_CACHE().value.shown_tooltip, tray().tooltip);
}

TEST_F(TrayTest, MenuHasTwoItemsOrThreeWithAReadyUpdate) {
    auto plain = build_tray_menu(*app, std::nullopt);
    ASSERT_TRUE(plain);
    ASSERT_EQ(plain->items.size(), 2u);
    EXPECT_EQ(plain->items[0].id, "show");
    EXPECT_EQ(plain->items[0].text, "Pokaż");
    EXPECT_EQ(plain->items[1].id, "quit");
    EXPECT_EQ(plain->items[1].text, "Zakończ");

    auto ready = build_tray_menu(*app, "0.4.0");
    ASSERT_EQ(ready->items.size(), 3u);
    // The update entry goes between the other two, so "quit" moves from index 1 to index 2.
    EXPECT_EQ(ready->items[1].id, "update-restart");
    EXPECT_EQ(ready->items[1].text, "Uruchom ponownie, żeby zaktualizować (0.4.0)");
    for (const auto& item : ready->items) EXPECT_TRUE(item.enabled);
}
