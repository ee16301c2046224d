/*
 * Checks how the main window's saved size and place are read from the file, turned into a plan and
 * applied when the window is first shown, and how the file survives a run in which it never was.
 * The parser and the plan are plain functions, tested through tables. The steps taken on a window
 * go to a RecordingWindow, whose list makes their order checkable. The first-show flag and the
 * file's snapshot outlive a single call, so the WindowStateIo fixture resets them around each
 * test.
 */
#include "app/window_state.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/log/log_capture.h"
#include "fake_clock.h"
#include "temp_home.h"

namespace tessaran::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A window that records what was done to it; any operation can be made to fail.
class RecordingWindow final : public WindowOps {
 public:
  // Holds the successful changes only, in call order. Queries (is_maximized, available_monitors)
  // and a refused maximize leave no entry.
  std::vector<std::string> ops;
  bool maximized = false;
  // One monitor at the origin by default, so a small saved position such as 10,10 counts as on
  // screen unless a test changes this.
  std::vector<MonitorRect> monitors{{0, 0, 1920, 1080}};
  bool monitors_fail = false;
  bool maximize_fails = false;

  Result<void> unminimize() override { return note("unminimize"); }
  Result<void> show() override { return note("show"); }
  Result<void> set_focus() override { return note("focus"); }
  Result<bool> is_maximized() override { return maximized; }
  Result<void> maximize() override {
    // Refuses before the state changes or anything is noted, so a failed call leaves the window as
    // it was.
    if (maximize_fails) return fail("refused");
    maximized = true;
    return note("maximize");
  }
  Result<void> unmaximize() override {
    maximized = false;
    return note("unmaximize");
  }
  Result<void> set_outer_position_phys(std::int32_t x, std::int32_t y) override {
    return note(fmt::format("position {} {}", x, y));
  }
  Result<void> set_inner_size_phys(std::uint32_t w, std::uint32_t h) override {
    return note(fmt::format("size {} {}", w, h));
  }
  Result<std::vector<MonitorRect>> available_monitors() override {
    if (monitors_fail) return fail("no monitors");
    return monitors;
  }

 private:
  Result<void> note(std::string op) {
    ops.push_back(std::move(op));
    return {};
  }
};

void write_file(const std::filesystem::path& path, std::string_view text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads bytes as they are, to match write_file. A file that cannot be opened gives an empty
// string, not a failure.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return std::move(text).str();
}

// Reading is all or nothing. A fault in a label nobody asked for, or in an extra member, makes the
// whole file invalid, so no half-read record can reach the window.
TEST(WindowStateReader, Table) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<DiskWindowState> main;  // nothing: the file is invalid
  };
  // An array needs at least four values and takes at most seven: [800,600,-5,7] leaves the
  // previous position at 0,0 and maximized false. The number limits are tested one step outside:
  // 4294967296 is 2^32, just above the largest width, and -2147483649 is just below the smallest
  // x. Duplicates differ by level: a member given twice is a fault, while a label given twice
  // keeps its later value.
  const std::vector<Case> cases = {
      {"full record as written",
       R"({"main":{"width":1180,"height":780,"x":10,"y":20,"prev_x":5,"prev_y":6,"maximized":true,"visible":true,"decorated":true,"fullscreen":false}})",
       DiskWindowState{1180, 780, 10, 20, 5, 6, true}},
      {"array of four", R"({"main":[800,600,-5,7]})", DiskWindowState{800, 600, -5, 7, 0, 0, false}},
      {"array of seven", R"({"main":[800,600,1,2,3,4,true]})", DiskWindowState{800, 600, 1, 2, 3, 4, true}},
      {"array of three", R"({"main":[800,600,1]})", std::nullopt},
      {"array of eight", R"({"main":[800,600,1,2,3,4,true,1]})", std::nullopt},
      {"missing y", R"({"main":{"width":1,"height":1,"x":0}})", std::nullopt},
      {"duplicate member", R"({"main":{"width":1,"width":2,"height":1,"x":0,"y":0}})", std::nullopt},
      {"negative width", R"({"main":{"width":-1,"height":1,"x":0,"y":0}})", std::nullopt},
      {"width above u32", R"({"main":{"width":4294967296,"height":1,"x":0,"y":0}})", std::nullopt},
      {"x below i32", R"({"main":{"width":1,"height":1,"x":-2147483649,"y":0}})", std::nullopt},
      {"maximized as text", R"({"main":{"width":1,"height":1,"x":0,"y":0,"maximized":"yes"}})", std::nullopt},
      {"fault in another label", R"({"main":[1,1,0,0],"prefs":{"width":1}})", std::nullopt},
      {"extra member must be well-formed JSON", R"({"main":{"width":1,"height":1,"x":0,"y":0,"z":[1,}})", std::nullopt},
      {"trailing text", R"({"main":[1,1,0,0]} x)", std::nullopt},
      {"surrounding white space", " \n{\"main\":[1,1,0,0]}\n ", DiskWindowState{1, 1, 0, 0}},
      {"label twice: the later counts", R"({"main":[1,1,0,0],"main":[2,2,0,0]})", DiskWindowState{2, 2, 0, 0}},
      {"top level not an object", "[]", std::nullopt},
      {"empty", "", std::nullopt},
      {"not UTF-8", "{\"main\":[1,1,0,0],\"\xff\":[1,1,0,0]}", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto parsed = parse_window_state_file(c.text);
    // A row without a record expects an error. The loop moves on there, since a failed parse has
    // no "main" to compare.
    if (!c.main) {
      EXPECT_FALSE(parsed);
      continue;
    }
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->at("main"), *c.main);
  }
  auto error = parse_window_state_file(R"({"main":{"width":1,"height":1,"x":0}})");
  EXPECT_THAT(error.error(), HasSubstr("missing field `y` at line 1"));
}

TEST(RestorePlan, Table) {
  using Size = std::pair<std::uint32_t, std::uint32_t>;
  using Pos = std::pair<std::int32_t, std::int32_t>;
  const std::vector<MonitorRect> one{{0, 0, 1920, 1080}};
  const std::vector<MonitorRect> two{{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
  struct Case {
    const char* name;
    // The values stand for width, height, x, y, prev_x, prev_y and maximized. Short rows leave the
    // last three at their defaults.
    DiskWindowState saved;
    std::vector<MonitorRect> monitors;
    RestorePlan plan;
  };
  // A maximized window takes its previous position, so 300,200 and not 0,0. The position is kept
  // only if the window overlaps a monitor by at least a pixel: at x -100 with width 100 the right
  // edge is 0 and merely touches, at -99 it is 1 and overlaps. Off screen, only the position is
  // dropped; size and maximize stay. A zero width drops the whole plan. In the last row x plus
  // width is 6442450942, which does not fit in 32 bits, so the edges need wider arithmetic.
  const std::vector<Case> cases = {
      {"on screen", {1180, 780, 100, 50}, one, {Size{1180, 780}, Pos{100, 50}, false}},
      {"zero width restores nothing", {0, 780, 100, 50, 0, 0, true}, one, {}},
      {"maximized goes back to where it stood",
       {1180, 780, 0, 0, 300, 200, true},
       one,
       {Size{1180, 780}, Pos{300, 200}, true}},
      {"on a monitor that was unplugged", {1000, 700, 2200, 100, 2300, 150, true}, one, {Size{1000, 700}, {}, true}},
      {"on the second monitor", {1000, 700, 2200, 100}, two, {Size{1000, 700}, Pos{2200, 100}, false}},
      {"right edge touching a monitor's left edge", {100, 100, -100, 0}, one, {Size{100, 100}, {}, false}},
      {"one pixel overlap", {100, 100, -99, -99}, one, {Size{100, 100}, Pos{-99, -99}, false}},
      {"bottom edge touching a monitor's top", {100, 100, 0, -100}, one, {Size{100, 100}, {}, false}},
      {"no monitors reported", {100, 100, 0, 0}, {}, {Size{100, 100}, {}, false}},
      {"extreme values do not overflow",
       {4294967295u, 4294967295u, 2147483647, 2147483647},
       one,
       {Size{4294967295u, 4294967295u}, {}, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(compute_restore_plan(c.saved, c.monitors), c.plan);
  }
  // This text goes to the log, and a test below counts the lines that begin with its first words.
  // A position left out is written as None.
  EXPECT_EQ(describe_restore_plan("main", {Size{1180, 780}, {}, true}),
            "window-state: restore label=main size=Some((1180, 780)) position=None maximize=true "
            "order=PositionThenSize");
}

TEST(ToggleWindowMaximized, FlipsTheStateAndNamesWhatFailed) {
  RecordingWindow window;
  EXPECT_TRUE(toggle_window_maximized(window));
  EXPECT_TRUE(window.maximized);
  EXPECT_TRUE(toggle_window_maximized(window));
  EXPECT_FALSE(window.maximized);
  // Two toggles have brought the window back to normal, so the third one tries to maximize and
  // meets the refusal. The error names the attempted direction as well as the cause.
  window.maximize_fails = true;
  EXPECT_EQ(toggle_window_maximized(window).error(), "Could not maximize the window: refused");
}

class WindowStateIo : public ::testing::Test {
 protected:
  // Reset before the test too, because other tests in the same process may already have shown a
  // window or taken a snapshot.
  void SetUp() override { reset_window_state_for_test(); }
  void TearDown() override { reset_window_state_for_test(); }
  std::filesystem::path file() const { return dir_.path() / ".window-state.json"; }
  WindowStateHooks hooks() const {
    // The path is copied into the function, so the hooks do not depend on the fixture's own
    // members.
    return {[p = dir_.path()]() -> Result<std::filesystem::path> { return p; }};
  }
  testing::TempDir dir_;
};

TEST_F(WindowStateIo, FirstShowRestoresOnceThenOnlyShows) {
  write_file(file(), R"({"main":{"width":1180,"height":780,"x":0,"y":0,"prev_x":40,"prev_y":30,"maximized":true}})");
  RecordingWindow window;
  log::LogCapture capture;
  window_state_io(&window, hooks());
  // The window is shown first, then placed, sized and placed again at its previous position 40,30.
  // Maximize comes after that, so the normal size and place are already set when it happens, and
  // focus comes last.
  EXPECT_THAT(window.ops, ElementsAre("unminimize", "show", "position 40 30", "size 1180 780", "position 40 30",
                                      "maximize", "focus"));
  EXPECT_TRUE(main_window_shown());

  window.ops.clear();
  std::filesystem::remove(file());
  window_state_io(&window, hooks());
  EXPECT_THAT(window.ops, ElementsAre("unminimize", "show", "focus"));

  auto messages = capture.messages();
  // The capture spans both calls: each show logs its time, but only the first logs a restore.
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("startup: main-window-shown epoch_ms="); }),
            2);
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.starts_with("window-state: restore label=main"); }),
            1);
}

TEST_F(WindowStateIo, NothingRestoredFromAMissingCorruptOrForeignFileButTheWindowIsShown) {
  for (std::optional<std::string> content : {std::optional<std::string>{}, std::optional<std::string>{"{\"main\":"},
                                             std::optional<std::string>{R"({"prefs":[800,600,0,0]})"}}) {
    // Without this reset the second and third rounds would count as later shows, which restore
    // nothing anyway, and the bad file would not be tested.
    reset_window_state_for_test();
    if (content)
      write_file(file(), *content);
    else
      std::filesystem::remove(file());
    RecordingWindow window;
    log::LogCapture capture;
    window_state_io(&window, hooks());
    EXPECT_THAT(window.ops, ElementsAre("unminimize", "show", "focus"));
    EXPECT_THAT(capture.messages(), ::testing::Not(::testing::Contains(HasSubstr("window-state: restore"))));
  }
  // No main window: nothing at all, and the first show is still to come.
  reset_window_state_for_test();
  window_state_io(nullptr, hooks());
  EXPECT_FALSE(main_window_shown());
}

// The saved 10,10 would be on the default monitor, so only the failed query can be the reason for
// dropping it. A failure is treated like an empty monitor list.
TEST_F(WindowStateIo, FailedMonitorQueryKeepsSizeButNotPosition) {
  write_file(file(), R"({"main":[800,600,10,10]})");
  RecordingWindow window;
  window.monitors_fail = true;
  window_state_io(&window, hooks());
  EXPECT_THAT(window.ops, ElementsAre("unminimize", "show", "size 800 600", "focus"));
}

TEST_F(WindowStateIo, SnapshotIsWrittenBackOnlyWhenTheWindowWasNeverShown) {
  const std::string start = R"({"main":[800,600,10,10]})";
  write_file(file(), start);
  // The order matters: the snapshot has to be taken before the exit write replaces the file, and
  // written back after it.
  take_window_state_snapshot(dir_.path());
  write_file(file(), R"({"main":[0,0,0,0]})");  // what the plugin writes at exit
  write_back_window_state_snapshot();
  EXPECT_EQ(read_file(file()), start);

  // Shown in this run: the exit file stays.
  RecordingWindow window;
  // Showing the window marks this run as one whose exit state is worth keeping, so the write-back
  // below must leave the newer file alone.
  window_state_io(&window, hooks());
  write_file(file(), R"({"main":[1,1,1,1]})");
  write_back_window_state_snapshot();
  EXPECT_EQ(read_file(file()), R"({"main":[1,1,1,1]})");
}

TEST_F(WindowStateIo, NoSnapshotWithoutAFileOrWithAPoisonedLock) {
  // With no file at the start there is nothing to put back, and the write-back neither deletes nor
  // empties what the exit wrote.
  take_window_state_snapshot(dir_.path());  // no file at start
  write_file(file(), "exit");
  write_back_window_state_snapshot();
  EXPECT_EQ(read_file(file()), "exit");

  write_file(file(), "start");
  // Neither call may throw on the poisoned lock. Had a snapshot been kept in spite of it, the file
  // would read "start" again.
  poison_window_state_snapshot_for_test();
  take_window_state_snapshot(dir_.path());
  write_file(file(), "exit");
  write_back_window_state_snapshot();
  EXPECT_EQ(read_file(file()), "exit");
}

TEST(NowUnixMillis, FollowsTheClockAndIsZeroBefore1970) {
  testing::FakeClock clock(Clock::SystemTime(std::chrono::milliseconds(1'700'000'000'123)));
  EXPECT_EQ(now_unix_millis(), 1'700'000'000'123u);
  // Five seconds before 1970 is a negative count. The result is unsigned, so it is held at 0 where
  // a plain conversion would wrap to a huge number.
  clock.set_system(Clock::SystemTime(std::chrono::seconds(-5)));
  EXPECT_EQ(now_unix_millis(), 0u);
}

}  // namespace
}  // namespace tessaran::app
