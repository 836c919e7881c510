#pragma once
// A fake application with the main tray and an empty tray status: the setting of the tray status
// and tray event tests.
#include <gtest/gtest.h>

#include <memory>

#include "host/tray_status.h"
#include "support/fake_app.h"

namespace orlenta::test {

struct TrayTest : ::testing::Test {
    std::shared_ptr<test::FakeApp> app = std::make_shared<test::FakeApp>();
    void SetUp() override {
        TRAY_STATUS_CACHE().value = {};
        app->trays["main-tray"] = std::make_shared<test::FakeTray>();
    }
    test::FakeTray& tray() { return *app->trays["main-tray"]; }
};

}  // namespace orlenta::test
