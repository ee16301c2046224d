// Every hook one subsystem gives another is set by the program's own setup: the whole
// program runs on the headless desktop and each hook is looked at once setup finished.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "bridge/bridge.h"
#include "downloads/download_state.h"
#include "downloads/downloads.h"
#include "menus/menu_events.h"
#include "menus/native_menus.h"
#include "program_fixture.h"
#include "session/grace.h"
#include "sync/sync.h"
#include "video/export_app.h"
#include "video/export_services.h"

namespace tessaran::app {
namespace {

using testing_support::HeadlessPlatform;
using testing_support::Program;

// The names of the hooks in `hooks` that are empty.
template <class... Hooks>
std::vector<std::string> unset(const std::pair<const char*, Hooks>&... hooks) {
  // The fold below visits the hooks in argument order and keeps the name of each that tests false.
  // Both branches of its conditional are void, as the two must agree in type. Callers compare the
  // result with an empty list, so a failure prints the missing names themselves.
  std::vector<std::string> out;
  ((hooks.second ? void() : out.push_back(hooks.first)), ...);
  return out;
}
// Pairs a member's name, as text, with a copy of the member. The member access inside decltype has
// no parentheses around the whole of it, so it gives the declared type; with them it would give a
// reference. The owner may be a nested member, as in HOOK(sync.transfer.api, user_agent), which
// yields the name "user_agent" alone.
#define HOOK(owner, name) std::pair<const char*, decltype((owner).name)>(#name, (owner).name)

// A hook added to one of these structs is not noticed by itself: it is checked only once it is
// listed here. The text streamed after each comparison names the owner, because the lists hold
// bare member names.
TEST(NeighboursWiring, SetupSetsEveryHookOneSubsystemGivesAnother) {
  Program program;
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform&) {
    struct Exit {
      framework::App& app;
      ~Exit() { app.exit(0); }
    } exit{app};
    // The local has the same name as its namespace. A name before :: is looked up only among
    // namespaces, types and templates, so the call still finds the function; the other groups rely
    // on this as well.
    const auto downloads = downloads::installed_download_neighbours();
    EXPECT_EQ(unset(HOOK(downloads, build_notice), HOOK(downloads, notify_download_started),
                    HOOK(downloads, refresh_recent_downloads_menus)),
              std::vector<std::string>{})
        << "downloads";

    const auto session = session::session_neighbours();
    EXPECT_EQ(unset(HOOK(session, is_log_in_page), HOOK(session, restore_tab_location),
                    HOOK(session, forget_recorded_tab_urls), HOOK(session, server_error_cooldown_until),
                    HOOK(session, discard_settings_snapshot)),
              std::vector<std::string>{})
        << "session";

    const auto bridge = bridge::installed_bridge_neighbours();
    EXPECT_EQ(unset(HOOK(bridge, handle_user_signed_out), HOOK(bridge, start_feedback_outbox),
                    HOOK(bridge, spawn_native_download), HOOK(bridge, show_link_opened_notice),
                    HOOK(bridge, spawn_copy_video), HOOK(bridge, reply_copy_video), HOOK(bridge, handle_media_export),
                    HOOK(bridge, show_settings_pane), HOOK(bridge, push_owned_states)),
              std::vector<std::string>{})
        << "bridge";

    const auto menus = menus::installed_menu_event_neighbours();
    EXPECT_EQ(
        unset(HOOK(menus, show_main_window), HOOK(menus, emit_desktop_action), HOOK(menus, clear_job_badge_on_focus),
              HOOK(menus, resolve_download_directory), HOOK(menus, open_local_media)),
        std::vector<std::string>{})
        << "menus";

    auto services = video::engine_services(app.state<video::ExportEngine>());
    // The services are dereferenced next, so the test stops here if the engine has none; the guard
    // above still ends the run.
    ASSERT_TRUE(services);
    const auto& exports = *services;
    EXPECT_EQ(unset(HOOK(exports.pages, labels), HOOK(exports.pages, eval), HOOK(exports.pages, emit),
                    HOOK(exports, spawn), HOOK(exports, install_context), HOOK(exports, work_root),
                    HOOK(exports, user_agent), HOOK(exports, ask_each_time), HOOK(exports, download_directory),
                    HOOK(exports, ask_save_path), HOOK(exports, add_recent_document), HOOK(exports, build_notice),
                    HOOK(exports, emit_download_finished), HOOK(exports, api_context), HOOK(exports, free_space)),
              std::vector<std::string>{})
        << "export";

    const auto& sync = app.state<sync::SyncEngine>().services;
    EXPECT_EQ(unset(HOOK(sync, app_data_dir), HOOK(sync, signed_in_user_id), HOOK(sync, show_notification),
                    HOOK(sync, emit_event), HOOK(sync, post_tray_status), HOOK(sync, measure_volume),
                    HOOK(sync, reconcile_initial_listing), HOOK(sync, reoffer_evicted_entries),
                    HOOK(sync, push_state_to_tabs), HOOK(sync.transfer, user_agent), HOOK(sync.transfer, locale),
                    HOOK(sync.transfer.api, cookie_header), HOOK(sync.transfer.api, user_agent)),
              std::vector<std::string>{})
        << "sync";
  }));
}

// The export engine knows nothing of the downloads: the program's setup hands it their
// folder and their "ask each time".
TEST(NeighboursWiring, ExportsGoWhereTheDownloadSettingsSay) {
  Program program;
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform&) {
    struct Exit {
      framework::App& app;
      ~Exit() { app.exit(0); }
    } exit{app};
    const std::filesystem::path chosen = program.home.root() / "Chosen";
    {
      // The inner block gives the settings' lock back before the hooks below are called, since
      // those have to read the same settings.
      auto settings = app.state<downloads::DownloadDirectory>().value.lock();
      ASSERT_TRUE(settings);
      (*settings)->directory = chosen;
      (*settings)->ask_each_time = true;
    }
    auto services = video::engine_services(app.state<video::ExportEngine>());
    ASSERT_TRUE(services);
    // The settings were changed after setup had installed the hooks, so this passes only if the
    // hook looks at them when called and does not keep a value from setup.
    EXPECT_TRUE(services->ask_each_time());
    auto folder = services->download_directory();
    ASSERT_TRUE(folder) << folder.error();
    EXPECT_EQ(*folder, chosen);
  }));
}

TEST(NeighboursWiring, OpenFromTheTrayShowsTheMainWindowOnce) {
  Program program;
  testing_support::run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    // Lets the start-up finish its own work first, so that a window shown by it falls into the
    // count taken next and not into the difference.
    desktop.run_until_idle();
    const auto before = desktop.operation_count(testing_support::Op::WindowShow);
    // The click is posted to the main thread and takes effect while the queue is run on the next
    // line.
    app.post_to_main([&desktop] { desktop.click_menu_item("open"); });
    desktop.run_until_idle();
    EXPECT_EQ(desktop.operation_count(testing_support::Op::WindowShow) - before, 1u);
  });
}

// The page's list, sent while a popup is open, reaches both submenus once it closes.
TEST(NeighboursWiring, RecentDownloadsSentDuringAPopupShowAfterItCloses) {
  Program program;
  testing_support::run_program(program, [&](framework::App&, HeadlessPlatform& desktop) {
    const std::string tray(menus::kTrayId);
    // The innermost braces make one object with an id and a label, and the pair around it makes
    // "items" an array of that single entry.
    const framework::Json items = {{"items", {{{"id", "recent-download-0"}, {"label", "cat.png"}}}}};
    // Set before the popup is asked for, as the callback runs while that popup is open. The list
    // is accepted at that point, but the tray must not show it yet.
    desktop.set_during_popup([&] {
      auto sent = desktop.call("main", "set_recent_downloads_menu", items);
      EXPECT_TRUE(sent.ok) << sent.json_text;
      EXPECT_EQ(desktop.tray_menu_text(tray).find("cat.png"), std::string::npos);
    });
    auto shown = desktop.call("main", "show_app_menu", {{"x", 0}, {"y", 0}});
    // Cleared before the assertion that may return early: the callback refers to locals of this
    // lambda and must not outlive them.
    desktop.set_during_popup({});
    ASSERT_TRUE(shown.ok) << shown.json_text;
    desktop.run_until_idle();
    // The menu text gives an entry as its label, then # and its id, so this checks that both
    // arrived together.
    EXPECT_NE(desktop.tray_menu_text(tray).find("cat.png #recent-download-0"), std::string::npos)
        << desktop.tray_menu_text(tray);
    EXPECT_NE(desktop.app_menu_text().find("cat.png #recent-download-0"), std::string::npos);
  });
}

// After a finished download the shell page hands over its list: both Recent Downloads
// submenus are refilled, each in one change, so the tray is exported to the desktop once,
// however many entries the list holds.
TEST(NeighboursWiring, AFinishedDownloadsListExportsTheTrayOnce) {
  Program program;
  testing_support::run_program(program, [&](framework::App& app, HeadlessPlatform& desktop) {
    // The sync start-up's first push (sent once the ledger is counted off the main thread)
    // sets the tray's Sync line once: waited for, so it is never taken for the list's export.
    auto* handles = app.try_state<menus::NativeMenuHandles>();
    ASSERT_NE(handles, nullptr);
    // Two things have to hold: the lock was obtained, and the value behind it has been set. Until
    // then the push is still to come.
    ASSERT_TRUE(desktop.wait_until([&] {
      auto status = handles->status.lock();
      return status && (**status).has_value();
    }));
    desktop.run_until_idle();
    // One entry, ten, and eleven, which is one more than the ten that the last check of the loop
    // counts on being shown.
    for (std::size_t count : {1u, 10u, 11u}) {
      framework::Json items = framework::Json::array();
      for (std::size_t i = 0; i < count; ++i) {
        items.push_back({{"id", "recent-download-" + std::to_string(i)}, {"label", std::to_string(i) + ".png"}});
      }
      // The counters run on through the whole program, so each pass takes new starting values and
      // compares differences.
      const auto tray = desktop.operation_count(testing_support::Op::ShellSetTrayMenu);
      const auto menu = desktop.operation_count(testing_support::Op::ShellSetAppMenu);
      auto sent = desktop.call("main", "set_recent_downloads_menu", {{"items", items}});
      ASSERT_TRUE(sent.ok) << sent.json_text;
      desktop.run_until_idle();
      // One export whether the list has one entry or eleven: refilling the submenu entry by entry
      // would raise this with the count.
      EXPECT_EQ(desktop.operation_count(testing_support::Op::ShellSetTrayMenu) - tray, 1u) << count;
      EXPECT_EQ(desktop.operation_count(testing_support::Op::ShellSetAppMenu) - menu, 1u) << count;
      // Looks for the last entry shown. A count of 1 gives "0.png"; counts of 10 and 11 both give
      // "9.png", because the minimum stops at 10 before 1 is taken off.
      EXPECT_NE(desktop.tray_menu_text(std::string(menus::kTrayId))
                    .find(std::to_string(std::min<std::size_t>(count, 10) - 1) + ".png"),
                std::string::npos);
    }
  });
}

}  // namespace
}  // namespace tessaran::app
