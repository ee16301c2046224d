// What each chosen menu item does.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "menus_fixture.h"
#include "notifications/notification_state.h"
#include "temp_home.h"

namespace tessaran::menus::testing {
namespace {

// Sends menu item ids to the menu event handler and checks what they set off: the main window
// shown, an action event to the page, a script in the focused window, a folder opened, a file
// picker or the end of the run. start_with_neighbours installs the handler with callbacks that
// count their calls or return `downloads`, so a test sets the fields first and reads the counters
// afterwards. Ids arrive as clicks on the headless desktop or by direct calls to
// handle_menu_event. The handler, the callbacks and the tests share the job notification state.
class MenuEvents : public MenusTest {
 protected:
  void start_with_neighbours() {
    // The notification state goes in through the hook of start, so it exists before the native
    // shell is set up.
    start([](App& handle) { handle.emplace_state<notifications::JobNotificationState>(); });
    listen("tessaran://desktop-action");
    listen("tessaran://job-result-open");
    MenuEventNeighbours neighbours;
    // Showing the window focuses it, and the focus clears the badge and the list.
    neighbours.show_main_window = [this](const App& handle) {
      shown_main += 1;
      // Off by default, so a test can tell a list emptied by the handler from one emptied by the
      // window being shown.
      if (clear_on_show) {
        auto& state = handle.state<notifications::JobNotificationState>();
        state.unread_count = 0;
        (*state.finished_jobs.lock())->clear();
      }
    };
    neighbours.emit_desktop_action = [](const App& handle, std::string_view label, std::string_view event,
                                        std::string_view payload) {
      // The payload travels as a JSON string, the form desktop_actions reads back.
      return handle.emit_to(label, event, Json(std::string(payload)));
    };
    neighbours.clear_job_badge_on_focus = [this](const App& handle) {
      cleared_badge += 1;
      auto& state = handle.state<notifications::JobNotificationState>();
      state.unread_count = 0;
      (*state.finished_jobs.lock())->clear();
    };
    neighbours.resolve_download_directory = [this](const App&) { return downloads; };
    install_menu_event_handler(*app, std::move(neighbours));
  }

  std::atomic<int> shown_main{0};
  bool clear_on_show = false;
  int cleared_badge = 0;
  // Empty stands for a folder that can't be resolved.
  std::optional<std::filesystem::path> downloads;
};

TEST_F(MenuEvents, ForwardedIdsShowTheMainWindowWhereTheTableSays) {
  start_with_neighbours();
  struct Case {
    const char* id;
    bool shows;
    std::optional<std::string> forwarded;
  };
  // Ids match by exact case, so `New-Tab` does nothing. Recent downloads match by the prefix with
  // its dash: `recent-download-` is forwarded even with nothing after it, `recent-download` is
  // not.
  const Case cases[] = {
      {"new-tab", true, "new-tab"},
      {"reopen-closed-tab", true, "reopen-closed-tab"},
      {"check-updates", true, "check-updates"},
      {"welcome-tour", true, "welcome-tour"},
      {"reload-tab", true, "reload-tab"},
      {"open-assistant", true, "open-assistant"},
      {"debug-log-webviews", true, "debug-log-webviews"},
      {"view-zoom-in", false, "view-zoom-in"},
      {"view-original-size", false, "view-original-size"},
      {"clear-recent-downloads", false, "clear-recent-downloads"},
      {"recent-download-", false, "recent-download-"},
      {"recent-download-abc:1", false, "recent-download-abc:1"},
      {"recent-download", false, std::nullopt},
      {"no-recent-downloads", false, std::nullopt},
      {"sync-status", false, std::nullopt},
      {"New-Tab", false, std::nullopt},
      {"import-image", false, std::nullopt},  // no local-media opener yet
  };
  for (const auto& c : cases) {
    // The counter and the delivered actions add up over the whole table, so each case is measured
    // against the values just before it.
    const int shown_before = shown_main;
    const auto before = desktop_actions().size();
    app->platform().loop().post([this, id = std::string(c.id)] { desktop.click_menu_item(id); });
    desktop.run_until_idle();
    EXPECT_EQ(shown_main - shown_before, c.shows ? 1 : 0) << c.id;
    auto actions = desktop_actions();
    if (!c.forwarded) {
      EXPECT_EQ(actions.size(), before) << c.id;
    } else {
      ASSERT_EQ(actions.size(), before + 1) << c.id;
      EXPECT_EQ(actions.back(), *c.forwarded);
    }
  }
}

TEST_F(MenuEvents, OpenFromTheTrayTakesTheNewestJobResultOnlyWhenUnread) {
  start_with_neighbours();
  auto& jobs = app->state<notifications::JobNotificationState>();
  {
    auto results = jobs.finished_jobs.lock();
    (*results)->push_back({"tab-a", "https://a"});
    (*results)->push_back({"tab-b", "https://b"});
    (*results)->push_back({"tab-c", "https://c"});
  }
  // The unread count is still zero, so the three waiting results are left alone and just the plain
  // open action goes out.
  handle_menu_event(*app, "open");
  EXPECT_TRUE(desktop.delivered_events("main", "tessaran://job-result-open").empty());
  EXPECT_EQ(desktop_actions(), std::vector<std::string>{"main-window-opened-native-menu"});

  jobs.unread_count = 2;
  handle_menu_event(*app, "open");
  auto opened = desktop.delivered_events("main", "tessaran://job-result-open");
  // Of three results the last one pushed is delivered; the two older ones are dropped when the
  // list is emptied.
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["payload"]["tabId"], "tab-c");
  EXPECT_EQ(opened[0]["payload"]["url"], "https://c");
  EXPECT_EQ(jobs.unread_count.load(), 0u);
  EXPECT_TRUE((*jobs.finished_jobs.lock())->empty());
  EXPECT_EQ(shown_main, 2);
  // The count grew from 1 to 2: the open action is sent along with the job result, not replaced by
  // it.
  EXPECT_EQ(desktop_actions().size(), 2u);

  // Taken before the window shows: the focus that clears the list comes too late to lose it.
  clear_on_show = true;
  jobs.unread_count = 1;
  (*jobs.finished_jobs.lock())->push_back({"tab-d", "https://d"});
  handle_menu_event(*app, "open");
  opened = desktop.delivered_events("main", "tessaran://job-result-open");
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(opened[1]["payload"]["tabId"], "tab-d");
}

TEST_F(MenuEvents, UndoRedoSelectAllAndCloseActOnTheFocusedWindow) {
  start_with_neighbours();
  open_window("feedback");
  // Nothing focused: a debug line only.
  handle_menu_event(*app, "edit-undo");
  handle_menu_event(*app, "close-tab");
  EXPECT_TRUE(desktop_actions().empty());

  ASSERT_TRUE(app->get_window("feedback")->set_focus());
  handle_menu_event(*app, "edit-redo");
  handle_menu_event(*app, "edit-select-all");
  auto scripts = desktop.evaluated_scripts("feedback");
  // The checks count from the end, since the window may have received other scripts earlier. The
  // guard also keeps `size() - 2` from wrapping around.
  ASSERT_GE(scripts.size(), 2u);
  EXPECT_NE(scripts[scripts.size() - 2].find("var redo = true"), std::string::npos);
  EXPECT_NE(scripts.back().find("selectAll"), std::string::npos);
  handle_menu_event(*app, "close-tab");
  desktop.run_until_idle();
  EXPECT_FALSE(desktop.has_window("feedback"));

  ASSERT_TRUE(app->get_window("main")->set_focus());
  // With `main` focused the same ids reach the page as actions, and `close-tab` leaves the window
  // itself open.
  for (const char* id : {"edit-undo", "edit-select-all", "close-tab"}) handle_menu_event(*app, id);
  EXPECT_EQ(desktop_actions(), (std::vector<std::string>{"edit-undo", "edit-select-all", "close-tab"}));
  EXPECT_TRUE(desktop.has_window("main"));
}

TEST_F(MenuEvents, TheDownloadsFolderOpensOnlyAnExistingFolder) {
  start_with_neighbours();
  tessaran::testing::TempDir temp;
  EXPECT_EQ(open_downloads_folder(*app).error(), "Could not resolve the downloads folder");
  downloads = temp.path() / "gone";
  EXPECT_EQ(open_downloads_folder(*app).error(), "The downloads folder no longer exists: " + downloads->string());
  downloads = temp.path() / "file.txt";
  // Something exists at this path, but it is a plain file, so the answer is the same as for a
  // missing folder.
  std::ofstream(*downloads) << "x";
  EXPECT_EQ(open_downloads_folder(*app).error(), "The downloads folder no longer exists: " + downloads->string());
  downloads = temp.path();
  ASSERT_TRUE(open_downloads_folder(*app));
  // A successful return comes before the desktop has necessarily been told, hence the wait for the
  // path.
  EXPECT_TRUE(desktop.wait_until([&] { return !desktop.opened_paths().empty(); }));
  EXPECT_EQ(desktop.opened_paths(), std::vector<std::filesystem::path>{temp.path()});
}

TEST_F(MenuEvents, TheImportPickerOpensEachChosenFileAndShowsTheWindowWhenAsked) {
  start_with_neighbours();
  std::mutex mutex;
  std::vector<std::string> opened;
  // The installed set is taken, given an opener and installed again, so the callbacks from
  // start_with_neighbours stay in force.
  auto neighbours = installed_menu_event_neighbours();
  neighbours.open_local_media = [&](const App&, const std::filesystem::path& path) {
    // The lock lets the opener run on a thread other than the test's.
    std::lock_guard lock(mutex);
    opened.push_back(path.filename().string());
    // Just `b.mp4` asks for the window, so three files lead to a single show.
    return LocalMediaOpened{path.filename() == "b.mp4", false};
  };
  set_menu_event_neighbours(std::move(neighbours));
  desktop.push_files_pick({"/media/a.png", "/media/b.mp4", "/media/c.webp"});
  handle_menu_event(*app, "import-image");
  // The list is read as soon as the count is 1 and must then hold three names, so the show has to
  // come after the last file, not right after `b.mp4`.
  ASSERT_TRUE(desktop.wait_until([&] { return shown_main == 1; }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(opened, (std::vector<std::string>{"a.png", "b.mp4", "c.webp"}));
  ASSERT_EQ(desktop.file_picks().size(), 1u);
  const auto pick = desktop.file_picks()[0];
  EXPECT_TRUE(pick.multiple);
  ASSERT_EQ(pick.filters.size(), 1u);
  // Despite its name the filter also admits video files.
  EXPECT_EQ(pick.filters[0].name, "Images");
  EXPECT_EQ(pick.filters[0].extensions,
            (std::vector<std::string>{"jpg", "jpeg", "png", "webp", "mp4", "mov", "webm", "m4v"}));
}

TEST_F(MenuEvents, QuitEndsTheRunWithZeroFromTheTrayAndTheStandardItem) {
  start_with_neighbours();
  handle_menu_event(*app, "quit");
  desktop.run_until_idle();
  EXPECT_EQ(desktop.quit_code(), 0);
}

TEST_F(MenuEvents, TheStandardQuitItemIsPerformedNotForwarded) {
  start_with_neighbours();
  std::string quit_id;
  // The facility generates this item's id, so it is found by its kind; Quit is the one standard
  // entry in the File menu.
  for (const auto& entry : handles().file_menu->entries()) {
    if (entry->kind() == NodeKind::Standard) quit_id = entry->id();
  }
  desktop.click_menu_item(quit_id);
  desktop.run_until_idle();
  EXPECT_EQ(desktop.standard_items_performed(), std::vector<platform::StandardItem>{platform::StandardItem::Quit});
  EXPECT_EQ(desktop.quit_code(), 0);
  EXPECT_TRUE(desktop_actions().empty());
}

}  // namespace
}  // namespace tessaran::menus::testing
