// The whole program ends with its run: once run_app returned, the application and every
// state it managed are destroyed and no thread the run started is left, after a run
// that started sync, a product tab (the media server), an export and a scrub session.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/events.h"
#include "base/background_threads.h"
#include "base/sqlite/sqlite.h"
#include "base/url/form_urlencoded.h"
#include "fake_clock.h"
#include "product_api/api_client.h"
#include "product_server.h"
#include "program_fixture.h"
#include "sync/sync.h"
#include "tabs/bridge_token.h"
#include "thread_names.h"
#include "video/component.h"
#include "video/export_engine.h"
#include "video/scrub_engine.h"

namespace tessaran::app {
namespace {

using ::testing::IsEmpty;
using testing_support::HeadlessPlatform;
using testing_support::Program;

// A page event of a product tab, as its bridge sends it.
void send(HeadlessPlatform& desktop, const std::string& label, std::string_view name, std::string_view payload) {
  const std::string url = "tessaran-web-event://emit?" +
                          form_urlencoded_serialize({{"name", std::string(name)}, {"payload", std::string(payload)}}) +
                          "&bridge=" + tabs::bridge_token();
  EXPECT_FALSE(desktop.request_navigation(label, url, true));
}

// Threads of ours now alive that were not before, by name. Ours are all named (base names
// them); an unnamed one (the test's HTTPS server's pool) keeps the program's name. The
// runtime's pools are the process's.
std::map<std::string, int> threads_added_since(const std::map<std::string, int>& before) {
  const std::string unnamed = std::filesystem::read_symlink("/proc/self/exe").filename().string().substr(0, 15);
  std::map<std::string, int> added;
  for (const auto& [name, count] : tessaran::testing::thread_names()) {
    if (name.starts_with("async-") || name == unnamed) continue;
    auto it = before.find(name);
    const int had = it == before.end() ? 0 : it->second;
    if (count > had) added[name] = count - had;
  }
  return added;
}

// Managed states alive now beyond those alive before, by type name.
std::vector<std::string> states_added_since(std::vector<std::string> before) {
  std::vector<std::string> added;
  for (auto& name : framework::live_managed_states()) {
    auto it = std::find(before.begin(), before.end(), name);
    if (it == before.end()) {
      added.push_back(std::move(name));
    } else {
      before.erase(it);
    }
  }
  return added;
}

TEST(ProgramLifetimes, TheApplicationAndEveryStateEndWithTheRunAndNoThreadOfItIsLeft) {
  tessaran::testing::ProductServer product;
  tessaran::testing::FakeClock clock{Clock::SystemTime(std::chrono::seconds(1'780'000'000))};
  product_api::set_api_base_for_test(product.api_base());
  sync::sync_cooldown_until().store(0);
  sync::sync_start_hold_until().store(0);
  // No tools to install: the export and the scrub session fail at their install, here.
  video::set_component_source_for_test({.base_url = "http://127.0.0.1:9/", .row = std::nullopt, .system = {}});
  Program program;
  product.add_project("P1", "Holiday");
  product.add_folder("F1", "Beach", "P1");
  const std::filesystem::path folder = program.home.root() / "Holiday" / "Beach";
  std::filesystem::create_directories(folder);
  sync::SyncLink link;
  link.folder_reference = "F1";
  link.folder_name = "Beach";
  link.project_reference = "P1";
  link.project_name = "Holiday";
  link.local_path = folder.string();
  ASSERT_TRUE(sync::write_sync_links(sync::sync_links_path(program.app_data()), {link}));

  // A case run before this one in the same process may still be letting its own go.
  const auto threads_before = tessaran::testing::thread_names();
  const auto states_before = framework::live_managed_states();
  std::optional<framework::WeakApp> application;
  testing_support::run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    application.emplace(app);
    // Sync: the stored link is active once the start hold passed.
    auto* engine = app.try_state<sync::SyncEngine>();
    ASSERT_NE(engine, nullptr);
    ASSERT_TRUE(desktop.wait_until([] { return sync::sync_start_hold_until().load() > 0; }));
    clock.advance(std::chrono::seconds(16));
    ASSERT_TRUE(desktop.wait_until(
        [&] { return sync::current_link_health(*engine, "F1").kind() == sync::LinkHealth::Kind::Idle; }));
    // A product tab, whose page starts the media server.
    testing_support::open_tab(desktop, "tab-a");
    ASSERT_TRUE(desktop.wait_until([] { return tessaran::testing::threads_named("loopback-media") > 0; }));
    // An export and a scrub session, asked by the page.
    send(desktop, "tab-a", "media-export-request",
         R"({"id":"export-0001","url":"https://media.drovane.com/v.mp4?download","output":{"container":"mp4"}})");
    send(desktop, "tab-a", "video-frames-open",
         R"({"id":"scrub-0001","url":"https://media.drovane.com/v.mp4?download"})");
    auto& exports = app.state<video::ExportEngine>();
    auto& scrubs = app.state<video::ScrubEngine>();
    EXPECT_TRUE(desktop.wait_until([&] {
      auto jobs = exports.jobs.lock();
      return jobs && !(*jobs)->empty();
    }));
    EXPECT_TRUE(desktop.wait_until([&] {
      auto sessions = scrubs.sessions.lock();
      auto failures = scrubs.failures.lock();
      return (sessions && !(*sessions)->empty()) || (failures && !(*failures)->empty());
    }));
    EXPECT_GT(states_added_since(states_before).size(), 20u);
  });
  ASSERT_TRUE(application);

  EXPECT_TRUE(application->expired());
  EXPECT_THAT(states_added_since(states_before), IsEmpty());
  EXPECT_THAT(threads_added_since(threads_before), IsEmpty());

  video::clear_component_source_for_test();
  product_api::set_api_base_for_test(std::nullopt);
  sync::sync_cooldown_until().store(0);
  sync::sync_start_hold_until().store(0);
}

// However the run ends (a quit, or the session going away under it), it ends in order
// after the loop returned: every state is gone, and the ledger's file alone, without its
// -wal (what a person copies as a backup), holds every row the run wrote.
TEST(ProgramLifetimes, AQuitAndAnEndOfTheSessionBothEndTheRunInOrderWithTheLedgerWhole) {
  enum class End { Quit, SessionEnd };
  for (const End end : {End::Quit, End::SessionEnd}) {
    SCOPED_TRACE(end == End::Quit ? "quit" : "session end");
    tessaran::testing::ProductServer product;
    tessaran::testing::FakeClock clock{Clock::SystemTime(std::chrono::seconds(1'780'000'000))};
    product_api::set_api_base_for_test(product.api_base());
    sync::sync_cooldown_until().store(0);
    sync::sync_start_hold_until().store(0);
    Program program;
    product.add_project("P1", "Holiday");
    product.add_folder("F1", "Beach", "P1");
    const std::filesystem::path folder = program.home.root() / "Holiday" / "Beach";
    std::filesystem::create_directories(folder);
    sync::SyncLink link;
    link.folder_reference = "F1";
    link.folder_name = "Beach";
    link.project_reference = "P1";
    link.project_name = "Holiday";
    link.local_path = folder.string();
    ASSERT_TRUE(sync::write_sync_links(sync::sync_links_path(program.app_data()), {link}));

    const auto states_before = framework::live_managed_states();
    std::optional<framework::WeakApp> application;
    testing_support::run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
      application.emplace(app);
      auto* engine = app.try_state<sync::SyncEngine>();
      ASSERT_NE(engine, nullptr);
      ASSERT_TRUE(desktop.wait_until([] { return sync::sync_start_hold_until().load() > 0; }));
      clock.advance(std::chrono::seconds(16));
      ASSERT_TRUE(desktop.wait_until(
          [&] { return sync::current_link_health(*engine, "F1").kind() == sync::LinkHealth::Kind::Idle; }));
      ASSERT_TRUE(desktop.wait_until([&] { return engine->ledger_slot.get() != nullptr; }));
      for (int i = 0; i < 40; ++i) {
        ASSERT_TRUE(sync::insert_activity(*engine->ledger_slot.get(),
                                          sync::new_activity_record("F1", "downloaded", "a.jpg", std::nullopt)));
      }
      if (end == End::SessionEnd) desktop.end_session();
    });
    ASSERT_TRUE(application);
    EXPECT_TRUE(application->expired());
    EXPECT_THAT(states_added_since(states_before), IsEmpty());
    EXPECT_EQ(app::session_ended(), end == End::SessionEnd);
    const std::string log = program.log_text();
    EXPECT_THAT(log, ::testing::HasSubstr("run: ended in order ("));
    EXPECT_THAT(log, ::testing::HasSubstr("sync: the ledger closed; every commit is in the database file"));

    const std::filesystem::path backup = program.home.root() / "backup";
    std::filesystem::create_directories(backup);
    std::filesystem::copy_file(program.app_data() / std::string(sync::kLedgerFileName),
                               backup / std::string(sync::kLedgerFileName));
    auto copy = sqlite::Connection::open(backup / std::string(sync::kLedgerFileName), SQLITE_OPEN_READONLY);
    ASSERT_TRUE(copy) << copy.error();
    auto rows = sqlite::query_row<std::int64_t>(*copy, "SELECT COUNT(*) FROM activity WHERE file_name = 'a.jpg'", {},
                                                [](const sqlite::Statement& row) { return row_get_int(row, 0); });
    ASSERT_TRUE(rows) << rows.error();
    EXPECT_EQ(*rows, 40);

    product_api::set_api_base_for_test(std::nullopt);
    sync::sync_cooldown_until().store(0);
    sync::sync_start_hold_until().store(0);
  }
}

// The main window's webview guard waits 15 s for the webview on a background thread; a
// quit before then stops that wait, so the end of the run is not held by it.
TEST(ProgramLifetimes, QuittingSoonAfterStartEndsTheMainWindowGuardWithTheRun) {
  Program program;
  health::set_main_window_guard_for_test(true);
  testing_support::run_program(program, [](framework::App&, HeadlessPlatform& desktop) {
    // The guard starts with the main window and waits: quit once it is there.
    EXPECT_TRUE(desktop.wait_until([] { return tessaran::testing::threads_named("health") == 1; }));
  });
  health::set_main_window_guard_for_test(false);

  EXPECT_EQ(threads::background_threads_running(), 0u);
  // A guard sleeping on through the stop would have had the end of the run give up on it.
  const bool held = program.log_text().find("background thread(s) still running at exit") != std::string::npos;
  EXPECT_FALSE(held);
}

}  // namespace
}  // namespace tessaran::app
