#pragma once

// The main window's saved place: the strict reader of ".window-state.json", the
// restore plan checked against the connected monitors, the once-per-process
// restore in window_state_io, and the start-of-run snapshot written back when the
// window was never shown.
//
//   WindowStateHooks hooks{.app_data_dir = [&] { return paths.app_data_dir(); }};
//   window_state_io(main_window_ops_or_null, hooks);  // any thread, any number of times
//
// All sizes and positions here are physical pixels.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace tessaran::app {

inline constexpr std::string_view kWindowStateFileName = ".window-state.json";
inline constexpr std::string_view kMainWindowLabel = "main";

// One record as the program reads it; other members of the file are ignored.
struct DiskWindowState {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool operator==(const DiskWindowState&) const = default;
};

// Reads the whole file: a breach anywhere, in any label's record, is an error
// (the reader's message with line and column). A label given twice: the later wins.
Result<std::map<std::string, DiskWindowState>> parse_window_state_file(std::string_view text);

// A monitor's full bounds (not its work area), physical desktop pixels.
struct MonitorRect {
  std::int32_t left = 0;
  std::int32_t top = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct RestorePlan {
  std::optional<std::pair<std::uint32_t, std::uint32_t>> size;
  std::optional<std::pair<std::int32_t, std::int32_t>> position;
  bool maximize = false;
  bool operator==(const RestorePlan&) const = default;
};

// Position applies only when the saved rectangle overlaps a monitor (touching
// edges do not count); a record with a zero side restores nothing.
RestorePlan compute_restore_plan(const DiskWindowState& saved, const std::vector<MonitorRect>& monitors);

// "window-state: restore label=main size=Some((1180, 780)) position=None maximize=true order=PositionThenSize"
std::string describe_restore_plan(std::string_view label, const RestorePlan& plan);

// The window operations the restore and the show need. The app core adapts the
// framework's main window to this; every call may fail with the framework's text.
class WindowOps {
 public:
  virtual ~WindowOps() = default;
  virtual Result<void> unminimize() = 0;
  virtual Result<void> show() = 0;
  virtual Result<void> set_focus() = 0;
  virtual Result<bool> is_maximized() = 0;
  virtual Result<void> maximize() = 0;
  virtual Result<void> unmaximize() = 0;
  virtual Result<void> set_outer_position_phys(std::int32_t x, std::int32_t y) = 0;
  virtual Result<void> set_inner_size_phys(std::uint32_t width, std::uint32_t height) = 0;
  virtual Result<std::vector<MonitorRect>> available_monitors() = 0;
};

// Unmaximizes a maximized window, otherwise maximizes it ("Could not restore the
// window: ..." / "Could not maximize the window: ...").
Result<void> toggle_window_maximized(WindowOps& window);

// Applies the plan: position, size, position again, then maximize (result dropped).
void apply_restore_plan(WindowOps& window, const RestorePlan& plan);

// Reads `<app data>/.window-state.json` and restores the `label` record onto the
// window. Silent on every failure; logs the plan line when it gets that far.
void restore_window_state(WindowOps& window, const Result<std::filesystem::path>& app_data_dir,
                          std::string_view label = kMainWindowLabel);

struct WindowStateHooks {
  // The application-data folder, resolved on each call.
  std::function<Result<std::filesystem::path>()> app_data_dir;
};

// Shows the main window: unminimize, show, (first call only) restore, focus, and
// the "startup: main-window-shown epoch_ms=" line. `main_window` null: nothing.
void window_state_io(WindowOps* main_window, const WindowStateHooks& hooks);

// Whether window_state_io has found the main window in this process.
bool main_window_shown();

// Start-of-run copy of the file, taken after the main window was created.
void take_window_state_snapshot(const Result<std::filesystem::path>& app_data_dir);
// At exit: puts the start-of-run bytes back when the window was never shown.
void write_back_window_state_snapshot();

// Milliseconds since 1970-01-01 UTC by the clock in force; 0 before 1970.
std::uint64_t now_unix_millis();

// Test hooks: forget the shown flag and the snapshot; poison the snapshot lock.
void reset_window_state_for_test();
void poison_window_state_snapshot_for_test();

}  // namespace tessaran::app
