#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "extract_clinical/detail_groups.h"
#include "support/export_helpers.h"
#include "support/fake_app.h"
#include "support/small_disk.h"

using namespace orlenta;
using nlohmann::json;

namespace {

std::string joined(const std::vector<std::string>& texts) {
    std::string out = "[";
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? "," : "") + texts[i];
    return out + "]";
}

}  // namespace

// Many masters in shuffled order, items of one master far apart in the file (beyond the write
// buffer and the table's first size), keys of every length, one item larger than every buffer:
// each master gets its own items, in the order they were added, as the finished text.
TEST(DetailGroups, ManyMastersInterleavedKeepTheirItemsInOrder) {
    test::TempDir dir;
    DetailGroups groups(dir.path);
    std::map<std::string, std::vector<std::string>> expected;
    std::vector<std::string> keys;
    for (int i = 0; i < 5000; ++i) keys.push_back(std::to_string(i * 7919 % 100003));
    keys.push_back("");
    keys.push_back(std::string(300, 'k'));
    keys.push_back("ąę \"x\"");
    std::mt19937 rng(7);
    for (int round = 0; round < 3; ++round) {
        std::shuffle(keys.begin(), keys.end(), rng);
        for (const auto& k : keys) {
            json item = {{"key", k}, {"round", round}, {"name", "Amoksycylina 250 mg"}};
            if (k == "1" && round == 1) item["long"] = std::string(200000, 'x');
            ASSERT_TRUE(groups.add(k, item));
            expected[k].push_back(item.dump());
        }
    }
    for (const auto& [k, texts] : expected) {
        auto got = groups.grouped_items(k);
        ASSERT_TRUE(got) << got.error();
        ASSERT_EQ(*got, joined(texts)) << "key " << k;
    }
    for (const char* missing : {"100004", "-1", "01", " 1"}) {
        auto got = groups.grouped_items(missing);
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ(*got, "[]") << missing;
    }
    // The items' file has no name in the package folder, while it is used or after.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path));
}

TEST(DetailGroups, WithoutItemsNothingIsMadeAndEveryKeyHasNone) {
    const DetailGroups none(std::filesystem::path("/nonexistent-folder"));
    auto got = none.grouped_items("1001");
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, "[]");
}

TEST(DetailGroups, AFolderThatCannotTakeTheFileFailsTheFirstAdd) {
    test::TempDir dir;
    DetailGroups groups(dir.path / "missing");
    auto st = groups.add("1", json::object());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), "Nie moge utworzyc pliku tymczasowego: " + test::os_error_text(ENOENT));
}

// A full disk fails the add that has to write, with the system's text, as a full disk fails an
// entity file.
TEST(DetailGroups, AFullDiskFailsTheAddThatWrites) {
    test::SmallDisk disk(256 * 1024);
    REQUIRE_SMALL_DISK(disk);
    DetailGroups groups(disk.path());
    ASSERT_TRUE(groups.add("0", json::object()));  // the file is made while there is room
    disk.fill();
    Status st;
    for (int i = 0; i < 10000 && st; ++i) st = groups.add(std::to_string(i), json{{"name", std::string(100, 'x')}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error(), test::os_error_text(ENOSPC));
}
