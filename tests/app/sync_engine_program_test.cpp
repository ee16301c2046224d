// The sync engine in the whole program on the headless desktop: a link stored in
// sync-links.json is loaded at setup, held for the start hold, then activated by the
// run task, and the main window hears of it.

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "product_server.h"
#include "program_fixture.h"
#include "sync/sync.h"

namespace tessaran::app {
namespace {

using testing_support::HeadlessPlatform;
using testing_support::Program;

TEST(SyncEngineProgram, AStoredLinkActivatesAfterTheStartHoldAndMainHearsOfIt) {
  tessaran::testing::ProductServer product;
  product.add_project("P1", "Holiday");
  product.add_folder("F1", "Beach", "P1");
  product_api::set_api_base_for_test(product.api_base());
  sync::sync_cooldown_until().store(0);
  sync::sync_start_hold_until().store(0);
  tessaran::testing::FakeClock clock(Clock::SystemTime(std::chrono::seconds(1'780'000'000)));

  Program program;
  const std::filesystem::path folder = program.home.root() / "Holiday" / "Beach";
  std::filesystem::create_directories(folder);
  sync::SyncLink link;
  link.folder_reference = "F1";
  link.folder_name = "Beach";
  link.project_reference = "P1";
  link.project_name = "Holiday";
  link.local_path = folder.string();
  ASSERT_TRUE(sync::write_sync_links(sync::sync_links_path(program.app_data()), {link}));

  bool ran = false;
  (void)run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    struct Exit {
      framework::App& app;
      ~Exit() { app.exit(0); }
    } exit{app};
    ran = true;
    auto* engine = app.try_state<sync::SyncEngine>();
    ASSERT_NE(engine, nullptr);
    // Loaded before the engine was managed.
    ASSERT_TRUE(engine->find_link("F1"));
    ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", "tessaran://sync-state-changed"}}).ok);
    ASSERT_TRUE(desktop.wait_until([&] { return sync::sync_start_hold_until().load() > 0; }));
    EXPECT_EQ(sync::current_link_health(*engine, "F1"), sync::LinkHealth::starting());

    clock.advance(std::chrono::seconds(16));
    ASSERT_TRUE(desktop.wait_until(
        [&] { return sync::current_link_health(*engine, "F1").kind() != sync::LinkHealth::Kind::Starting; }));
    ASSERT_TRUE(
        desktop.wait_until([&] { return !desktop.delivered_events("main", "tessaran://sync-state-changed").empty(); }));
    const auto events = desktop.delivered_events("main", "tessaran://sync-state-changed");
    EXPECT_NE(events.back()["payload"].dump().find("\"folderReference\":\"F1\""), std::string::npos);
  }));
  EXPECT_TRUE(ran);
  product_api::set_api_base_for_test(std::nullopt);
  sync::sync_cooldown_until().store(0);
  sync::sync_start_hold_until().store(0);
}

}  // namespace
}  // namespace tessaran::app
