// The window-state plugin: what it reads at start, how it follows the main window,
// and the file it writes at exit.

#include <sys/stat.h>

#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/window_state_plugin.h"
#include "base/log/log_capture.h"
#include "program_fixture.h"
#include "tabs/desktop_state.h"

namespace tessaran::app {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing_support::HeadlessPlatform;
using testing_support::Op;
using testing_support::Program;
using testing_support::read_file;

constexpr const char* kRecord =
    R"({"width":900,"height":600,"x":10,"y":20,"prev_x":1,"prev_y":2,"maximized":false,"visible":true,"decorated":false,"fullscreen":false})";

TEST(WindowStateRecords, ReadsOnlyTheFullFormatAndWritesItBack) {
  auto records = read_window_state_records(std::string(R"({"main":)") + kRecord + R"(,"preferences":)" + kRecord + "}");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records["main"], (WindowStateRecord{900, 600, 10, 20, 1, 2, false, true, false, false}));
  EXPECT_EQ(read_window_state_records(write_window_state_records(records)), records);

  const char* unreadable[] = {
      "",
      "[]",
      R"({"main":[900,600,10,20]})",
      R"({"main":{"width":900,"height":600,"x":10,"y":20}})",
      R"({"main":{"width":-1,"height":600,"x":10,"y":20,"prev_x":1,"prev_y":2,"maximized":false,"visible":true,"decorated":true,"fullscreen":false}})",
      R"({"main":{"width":900,"height":600,"x":10,"y":20,"prev_x":1,"prev_y":2,"maximized":0,"visible":true,"decorated":true,"fullscreen":false}})",
  };
  for (const char* text : unreadable) EXPECT_TRUE(read_window_state_records(text).empty()) << text;

  // Two-space indentation, members in record order.
  const std::string written = write_window_state_records({{"main", WindowStateRecord{}}});
  EXPECT_EQ(written,
            "{\n  \"main\": {\n    \"width\": 0,\n    \"height\": 0,\n    \"x\": 0,\n    \"y\": "
            "0,\n    \"prev_x\": 0,\n"
            "    \"prev_y\": 0,\n    \"maximized\": false,\n    \"visible\": true,\n    "
            "\"decorated\": true,\n"
            "    \"fullscreen\": false\n  }\n}");
}

platform::WindowEvent moved(std::int32_t x, std::int32_t y) {
  platform::WindowEvent event;
  event.kind = platform::WindowEvent::Kind::Moved;
  event.position = {x, y};
  return event;
}

WindowStateRecords records_in(const std::filesystem::path& file) { return read_window_state_records(read_file(file)); }

TEST(WindowStatePlugin, FollowsTheMainWindowAndWritesTheFileAtExit) {
  Program program;
  std::filesystem::create_directories(program.app_data());
  const auto file = program.app_data() / ".window-state.json";
  std::ofstream(file) << R"({"preferences":)" << kRecord << "}";

  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    desktop.fire_window_event("main", moved(100, 50));
    desktop.fire_window_event("main", moved(300, 200));
    desktop.fire_window_event("preferences", moved(7, 7));
    app.exit(0);
  }));
  auto records = records_in(file);
  ASSERT_EQ(records.size(), 2u);
  // A window the plugin does not follow keeps its record as it was.
  EXPECT_EQ(records["preferences"], read_window_state_records(std::string(R"({"p":)") + kRecord + "}")["p"]);
  const auto& main = records["main"];
  EXPECT_EQ(main.width, 1180u);
  EXPECT_EQ(main.height, 780u);
  EXPECT_EQ(main.x, 300);
  EXPECT_EQ(main.y, 200);
  EXPECT_EQ(main.prev_x, 100);
  EXPECT_EQ(main.prev_y, 50);
  EXPECT_FALSE(main.maximized);
  EXPECT_TRUE(main.visible);
  EXPECT_TRUE(main.decorated);
}

TEST(WindowStatePlugin, AMaximizedWindowKeepsItsLastNormalSize) {
  Program program;
  const auto file = program.app_data() / ".window-state.json";
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform&) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window->set_inner_size({1000, 700}));
    tabs::desktop_state(app).keep_running_in_tray.store(true);
    // The close request updates the record before the window is hidden to the tray.
    ASSERT_TRUE(window->close());
    ASSERT_TRUE(window->show());
    ASSERT_TRUE(window->set_inner_size({1300, 900}));
    ASSERT_TRUE(window->maximize());
    app.exit(0);
  }));
  auto main = records_in(file)["main"];
  EXPECT_TRUE(main.maximized);
  EXPECT_EQ(main.width, 1000u);
  EXPECT_EQ(main.height, 700u);
  // The next start puts the window back at that size, maximized.
  EXPECT_THAT(read_file(file), HasSubstr("\"maximized\": true"));
}

TEST(WindowStatePlugin, AnUnreadableWindowAtExitLeavesTheFileAlone) {
  Program program;
  std::filesystem::create_directories(program.app_data());
  const auto file = program.app_data() / ".window-state.json";
  std::ofstream(file) << "not json";
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    desktop.fail_operation(Op::WindowIsMaximized, "gone");
    app.exit(0);
  }));
  EXPECT_EQ(read_file(file), "not json");
}

// Closing the window (not the tray's hide) ends the run with the window gone: what it
// was at the close is what the file keeps.
TEST(WindowStatePlugin, ClosingTheWindowSavesItsSize) {
  Program program;
  const auto file = program.app_data() / ".window-state.json";
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform&) {
    auto window = app.get_window("main");
    ASSERT_TRUE(window->set_inner_size({1010, 690}));
    ASSERT_TRUE(window->close());
  }));
  auto main = records_in(file)["main"];
  EXPECT_EQ(main.width, 1010u);
  EXPECT_EQ(main.height, 690u);
}

// Where the backend cannot tell the window's place (Wayland), the size is still saved and
// the place stays the last one known.
TEST(WindowStatePlugin, AnUnknownPositionKeepsTheLastKnownOne) {
  Program program;
  const auto file = program.app_data() / ".window-state.json";
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    desktop.fire_window_event("main", moved(240, 130));
    ASSERT_TRUE(app.get_window("main")->set_inner_size({1020, 700}));
    desktop.fail_operation(Op::WindowOuterPosition, "the display server does not tell a window's position");
    app.exit(0);
  }));
  auto main = records_in(file)["main"];
  EXPECT_EQ(main.width, 1020u);
  EXPECT_EQ(main.x, 240);
  EXPECT_EQ(main.y, 130);
}

// The file is written whole through a temporary sibling, private to the user, and a
// failed write is logged rather than lost in silence.
TEST(WindowStatePlugin, TheFileIsPrivateAndAFailedWriteIsLogged) {
  Program program;
  const auto file = program.app_data() / ".window-state.json";
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform&) { app.exit(0); }));
  struct stat info {};
  ASSERT_EQ(::stat(file.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file.parent_path().c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));

  // A folder in the file's place is not read (and stops nothing); one in the temporary
  // file's place makes the write fail, and say so.
  std::filesystem::remove(file);
  std::filesystem::create_directories(file / "occupied");
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform&) { app.exit(0); }));
  std::filesystem::remove_all(file);
  std::filesystem::create_directories(file.string() + ".tmp/occupied");
  log::LogCapture capture;
  run_app(program.options({}, [&](framework::App& app, HeadlessPlatform&) { app.exit(0); }));
  EXPECT_THAT(capture.messages(), Contains(HasSubstr("window-state: could not write " + file.string())));
}

}  // namespace
}  // namespace tessaran::app
