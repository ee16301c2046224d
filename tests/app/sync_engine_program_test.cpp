// The sync engine in the whole program on the headless desktop, with the stand-in
// product over TLS and the fake clock: links stored in sync-links.json are loaded at
// setup, held for the start hold, then activated by the run task; the main window
// hears of each change, product tabs get the page scripts and the tray's Sync line
// follows.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <latch>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "fake_clock.h"
#include "menus/native_menus.h"
#include "product_server.h"
#include "program_fixture.h"
#include "sync/sync.h"
#include "tabs/secondary_windows.h"

namespace tessaran::app {
namespace {

using testing_support::HeadlessPlatform;
using testing_support::Program;
using Json = nlohmann::ordered_json;

constexpr const char* kExplore = "https://www.tessaran.com/app/explore";
constexpr const char* kStateChanged = "tessaran://sync-state-changed";

// The text of the tray's Sync status line; empty while the tray shows none.
std::string tray_status_line(const HeadlessPlatform& desktop) {
  constexpr std::string_view kDisabled = "[disabled] ";
  constexpr std::string_view kId = " #sync-status";
  std::istringstream lines(desktop.tray_menu_text(std::string(menus::kTrayId)));
  for (std::string line; std::getline(lines, line);) {
    if (line.size() < kId.size() || line.compare(line.size() - kId.size(), kId.size(), kId) != 0) continue;
    line.resize(line.size() - kId.size());
    if (line.rfind(kDisabled, 0) == 0) line.erase(0, kDisabled.size());
    return line;
  }
  return {};
}

// The scripts evaluated in `label` that call `method`, in order.
std::vector<std::string> scripts_calling(const HeadlessPlatform& desktop, const std::string& label,
                                         std::string_view method) {
  std::vector<std::string> out;
  for (auto& script : desktop.evaluated_scripts(label)) {
    if (script.find(method) != std::string::npos) out.push_back(std::move(script));
  }
  return out;
}

class SyncEngineProgram : public ::testing::Test {
 protected:
  SyncEngineProgram() {
    product_api::set_api_base_for_test(product.api_base());
    sync::sync_cooldown_until().store(0);
    sync::sync_start_hold_until().store(0);
    product.add_project("P1", "Holiday");
  }
  ~SyncEngineProgram() override {
    product_api::set_api_base_for_test(std::nullopt);
    sync::sync_cooldown_until().store(0);
    sync::sync_start_hold_until().store(0);
  }

  // A link of project P1 to `folder` on the disk.
  static sync::SyncLink link_to(std::string reference, std::string name, const std::filesystem::path& folder) {
    sync::SyncLink link;
    link.folder_reference = std::move(reference);
    link.folder_name = std::move(name);
    link.project_reference = "P1";
    link.project_name = "Holiday";
    link.local_path = folder.string();
    return link;
  }

  // The folder exists both on the stand-in and on the disk.
  sync::SyncLink present_link(const std::string& reference, const std::string& name) {
    product.add_folder(reference, name, "P1");
    const std::filesystem::path folder = program.home.root() / "Holiday" / name;
    std::filesystem::create_directories(folder);
    return link_to(reference, name, folder);
  }

  void store_links(const std::vector<sync::SyncLink>& links) {
    ASSERT_TRUE(sync::write_sync_links(sync::sync_links_path(program.app_data()), links));
  }

  // Runs the program; `body` runs once setup finished, with the managed engine.
  void run(const std::function<void(framework::App&, HeadlessPlatform&, sync::SyncEngine&)>& body) {
    bool ran = false;
    (void)run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
      struct Exit {
        framework::App& app;
        ~Exit() { app.exit(0); }
      } exit{app};
      ran = true;
      auto* engine = app.try_state<sync::SyncEngine>();
      ASSERT_NE(engine, nullptr);
      body(app, desktop, *engine);
    }));
    EXPECT_TRUE(ran);
  }

  // The start hold is set at start-up; the fake clock then moves past it.
  void pass_start_hold(HeadlessPlatform& desktop) {
    ASSERT_TRUE(desktop.wait_until([&] { return sync::sync_start_hold_until().load() > 0; }));
    clock.advance(std::chrono::seconds(16));
  }

  static bool wait_for_health(HeadlessPlatform& desktop, sync::SyncEngine& engine, const std::string& reference,
                              sync::LinkHealth::Kind kind) {
    return desktop.wait_until([&] { return sync::current_link_health(engine, reference).kind() == kind; });
  }

  tessaran::testing::ProductServer product;
  tessaran::testing::FakeClock clock{Clock::SystemTime(std::chrono::seconds(1'780'000'000))};
  Program program;
};

TEST_F(SyncEngineProgram, AStoredLinkActivatesAfterTheStartHoldAndMainHearsOfIt) {
  store_links({present_link("F1", "Beach")});
  run([&](framework::App&, HeadlessPlatform& desktop, sync::SyncEngine& engine) {
    // Loaded before the engine was managed.
    ASSERT_TRUE(engine.find_link("F1"));
    ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", kStateChanged}}).ok);
    ASSERT_TRUE(desktop.wait_until([&] { return sync::sync_start_hold_until().load() > 0; }));
    EXPECT_EQ(sync::current_link_health(engine, "F1"), sync::LinkHealth::starting());

    clock.advance(std::chrono::seconds(16));
    ASSERT_TRUE(wait_for_health(desktop, engine, "F1", sync::LinkHealth::Kind::Idle));
    ASSERT_TRUE(desktop.wait_until([&] { return !desktop.delivered_events("main", kStateChanged).empty(); }));
    const auto events = desktop.delivered_events("main", kStateChanged);
    EXPECT_NE(events.back()["payload"].dump().find("\"folderReference\":\"F1\""), std::string::npos);
    // The tray's line follows the same change.
    EXPECT_TRUE(desktop.wait_until([&] { return tray_status_line(desktop) == "Sync \u2014 Up to date"; }))
        << desktop.tray_menu_text(std::string(menus::kTrayId));
  });
}

TEST_F(SyncEngineProgram, AProductTabGetsEachScriptOncePerChangeAndMainNone) {
  store_links({present_link("F1", "Beach")});
  run([&](framework::App& app, HeadlessPlatform& desktop, sync::SyncEngine& engine) {
    // The Sync pane's page pauses the link below.
    ASSERT_TRUE(tabs::show_settings_pane(app, tabs::SettingsPane::General, std::nullopt));
    // A product tab, open during the hold; its load brings both scripts.
    const Json options = {{"label", "tab-a"}, {"url", kExplore}, {"nativeUserAgent", "Mozilla/5.0 (X11; Linux)"},
                          {"x", 0},           {"y", 0},          {"width", 300},
                          {"height", 200}};
    ASSERT_TRUE(desktop.call("main", "create_tab_webview", {{"options", options}}).ok);
    ASSERT_TRUE(desktop.navigate_page("tab-a", kExplore));
    auto watched = [&] { return scripts_calling(desktop, "tab-a", "setWatchedFolders("); };
    auto states = [&] { return scripts_calling(desktop, "tab-a", "setDesktopSyncState("); };

    pass_start_hold(desktop);
    ASSERT_TRUE(wait_for_health(desktop, engine, "F1", sync::LinkHealth::Kind::Idle));
    ASSERT_TRUE(desktop.wait_until([&] {
      const auto pushed = states();
      return !pushed.empty() && pushed.back().find("\"state\":\"idle\"") != std::string::npos;
    }));

    // Pausing changes both texts: the folder is no longer watched.
    auto paused = desktop.call("preferences", "sync_set_link_paused", {{"folderReference", "F1"}, {"paused", true}});
    ASSERT_TRUE(paused.ok) << paused.json_text;
    ASSERT_TRUE(desktop.wait_until([&] {
      const auto pushed = states();
      return !watched().empty() && watched().back().find("const refs = [];") != std::string::npos && !pushed.empty() &&
             pushed.back().find("\"state\":\"paused\"") != std::string::npos;
    })) << "watched: "
        << ::testing::PrintToString(watched()) << "\nstates: " << ::testing::PrintToString(states());
    // Emissions that change nothing a page sees reach no page.
    const auto watched_before = watched();
    const auto states_before = states();
    sync::emit_sync_state_changed(engine);
    sync::emit_sync_state_changed(engine);
    desktop.run_until_idle();

    ASSERT_EQ(watched(), watched_before);
    ASSERT_EQ(states(), states_before);
    // Watched folders: the load's, then the pause's, once each.
    ASSERT_EQ(watched_before.size(), 2u);
    EXPECT_NE(watched_before[0].find("const refs = [\"F1\"];"), std::string::npos) << watched_before[0];
    // The page state: one script per change, never the same text twice in a row.
    for (std::size_t i = 1; i < states_before.size(); ++i) {
      EXPECT_NE(states_before[i], states_before[i - 1]) << "script " << i << " repeats";
    }
    EXPECT_EQ(scripts_calling(desktop, "main", "__tessaranDesktopSync").size(), 0u);
  });
}

TEST_F(SyncEngineProgram, TheTrayLineShowsTheLinksThatNeedAttention) {
  // A link whose local folder cannot be reached (a file stands where its parent
  // should be), and one whose remote folder was deleted.
  const std::filesystem::path blocked = program.home.root() / "Blocked";
  std::ofstream(blocked) << "not a folder";
  product.add_folder("F3", "Gone", "P1");
  store_links({present_link("F1", "Beach"), link_to("F2", "Hills", blocked / "Hills"), present_link("F3", "Gone")});
  product.remove_folder("F3");
  run([&](framework::App& app, HeadlessPlatform& desktop, sync::SyncEngine& engine) {
    ASSERT_TRUE(tabs::show_settings_pane(app, tabs::SettingsPane::General, std::nullopt));
    pass_start_hold(desktop);
    ASSERT_TRUE(wait_for_health(desktop, engine, "F1", sync::LinkHealth::Kind::Idle));
    ASSERT_TRUE(wait_for_health(desktop, engine, "F2", sync::LinkHealth::Kind::Error));
    ASSERT_TRUE(wait_for_health(desktop, engine, "F3", sync::LinkHealth::Kind::Issue));
    EXPECT_TRUE(desktop.wait_until([&] { return tray_status_line(desktop) == "Sync \u2014 2 folders need attention"; }))
        << tray_status_line(desktop);

    // The removed link takes its part of the count with it.
    auto removed = desktop.call("preferences", "sync_remove_link", {{"folderReference", "F3"}});
    ASSERT_TRUE(removed.ok) << removed.json_text;
    EXPECT_TRUE(desktop.wait_until([&] { return tray_status_line(desktop) == "Sync \u2014 1 folder needs attention"; }))
        << tray_status_line(desktop);
  });
}

// The Sync pane's reads while another thread holds the ledger's writer in the middle of a
// write: both answer at once on the main thread, with what the last commit left.
TEST_F(SyncEngineProgram, ThePanesReadsNeverWaitForTheLedgersWriter) {
  store_links({present_link("F1", "Beach")});
  {
    sync::LedgerSlot slot;
    auto ledger =
        sync::open_sync_ledger(slot, [dir = program.app_data()] { return Result<std::filesystem::path>(dir); });
    ASSERT_TRUE(ledger) << ledger.error();
    ASSERT_TRUE(
        sync::insert_activity(**ledger, sync::new_activity_record("F1", "downloaded", "beach.jpg", std::nullopt)));
    auto conn = sync::sync_ledger_connection(**ledger);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(sync::ledger_execute(**conn,
                                     "INSERT INTO entries (folder_reference, direction, creation_sqid, "
                                     "local_rel_path, size, state, created_at, updated_at) "
                                     "VALUES ('F1', 'down', 'c1', 'beach.jpg', 200, 'done', 1, 1)",
                                     {}));
  }
  run([&](framework::App&, HeadlessPlatform& desktop, sync::SyncEngine& engine) {
    ASSERT_TRUE(desktop.call("main", "sync_open_window").ok);
    // The start-up (in the run task) has opened the ledger and counted it.
    ASSERT_TRUE(
        desktop.wait_until([&] { return engine.ledger_slot.reader() != nullptr && !engine.counting_ledger.load(); }));
    sync::Ledger* ledger = engine.ledger_slot.get();
    ASSERT_NE(ledger, nullptr);

    std::latch held(1);
    std::latch release(1);
    std::thread holder([&] {
      auto conn = sync::sync_ledger_connection(*ledger);
      std::optional<sqlite::Transaction> write;
      if (conn) {
        if (auto begun = sqlite::Transaction::begin(**conn)) write.emplace(std::move(*begun));
        (void)sync::ledger_execute(**conn,
                                   "INSERT INTO activity (folder_reference, kind, file_name, at) "
                                   "VALUES ('F1', 'downloaded', 'unsaved.jpg', 1)",
                                   {});
        (void)sync::ledger_execute(**conn,
                                   "INSERT INTO entries (folder_reference, direction, creation_sqid, "
                                   "local_rel_path, size, state, created_at, updated_at) "
                                   "VALUES ('F1', 'down', 'c2', 'unsaved.jpg', 1000, 'done', 1, 1)",
                                   {});
      }
      held.count_down();
      release.wait();
      if (write) (void)write->commit();
    });
    struct Release {
      std::latch& release;
      std::thread& holder;
      ~Release() {
        if (!holder.joinable()) return;
        release.count_down();
        holder.join();
      }
    } let_go{release, holder};
    held.wait();

    auto state = desktop.invoke("preferences", "sync_get_state", Json::object());
    auto activity = desktop.invoke("preferences", "sync_get_activity", {{"limit", 50}});
    desktop.run_until_idle();
    ASSERT_TRUE(state->ready());
    ASSERT_TRUE(activity->ready());
    ASSERT_TRUE(activity->get().ok) << activity->get().json_text;
    const auto rows = nlohmann::json::parse(activity->get().json_text);
    ASSERT_EQ(rows.size(), 1u) << activity->get().json_text;
    EXPECT_EQ(rows[0]["fileName"], "beach.jpg");
    ASSERT_TRUE(state->get().ok) << state->get().json_text;
    const auto before = nlohmann::json::parse(state->get().json_text);
    ASSERT_EQ(before["links"].size(), 1u) << state->get().json_text;
    EXPECT_EQ(before["links"][0]["folderReference"], "F1");
    EXPECT_EQ(before["links"][0]["syncedBytes"], 200);

    // Once the write commits, the next reads see it.
    release.count_down();
    holder.join();
    const auto after = nlohmann::json::parse(desktop.call("preferences", "sync_get_state").json_text);
    EXPECT_EQ(after["links"][0]["syncedBytes"], 1200);
    EXPECT_EQ(nlohmann::json::parse(desktop.call("preferences", "sync_get_activity", {{"limit", 50}}).json_text).size(),
              2u);
  });
}

// A product tab that loads while another thread holds the ledger's writer and a folder was
// never counted whole (as while the start-up count of a big ledger runs): the load's push of
// the sync state never waits for the writer on the main thread, and the page still gets it.
TEST_F(SyncEngineProgram, AProductTabsLoadNeverWaitsForTheLedgersWriter) {
  store_links({present_link("F1", "Beach")});
  run([&](framework::App&, HeadlessPlatform& desktop, sync::SyncEngine& engine) {
    ASSERT_TRUE(
        desktop.wait_until([&] { return engine.ledger_slot.get() != nullptr && !engine.counting_ledger.load(); }));
    sync::Ledger* ledger = engine.ledger_slot.get();
    // A link the start-up count never saw: its figures are only in the ledger.
    const sync::SyncLink added = present_link("F2", "Hills");
    (void)engine.links.with_lock([&](std::vector<sync::SyncLink>& links) { links.push_back(added); });

    std::promise<void> release;
    std::atomic<bool> holding{true};
    std::latch held(1);
    std::thread holder([&, let_go = release.get_future()] {
      auto conn = sync::sync_ledger_connection(*ledger);
      held.count_down();
      // A main thread that waits for this hold ends it here, late, instead of hanging.
      (void)let_go.wait_for(std::chrono::seconds(30));
      holding = false;
    });
    bool released = false;
    auto let_go_now = [&] {
      if (!std::exchange(released, true)) release.set_value();
    };
    struct Release {
      std::function<void()> let_go;
      std::thread& holder;
      ~Release() {
        let_go();
        holder.join();
      }
    } guard{let_go_now, holder};
    held.wait();

    testing_support::open_tab(desktop, "tab-a");
    // The load (and its push) came and went while the writer is still held.
    EXPECT_TRUE(holding.load());
    EXPECT_FALSE(desktop.evaluated_scripts("tab-a").empty());
    // The state reaches the page once the writer lets go.
    let_go_now();
    auto states = [&] { return scripts_calling(desktop, "tab-a", "setDesktopSyncState("); };
    ASSERT_TRUE(desktop.wait_until([&] { return !states().empty(); }));
    EXPECT_NE(states().back().find("F2"), std::string::npos) << states().back();
  });
}

}  // namespace
}  // namespace tessaran::app
