/*
 * Keeps the window-state records in memory during the run and writes them to the state file at the
 * Exit event. initialize loads them, move events update the main window's corner, and a close
 * request reads the window while it still exists. save takes a last reading if the window is still
 * there, and read_at_close_ tells it whether the earlier one succeeded. Records under other labels
 * are carried along and written back with the values read.
 */
#include "app/window_state_plugin.h"

#include <nlohmann/json.hpp>

#include "app/window_state.h"
#include "base/json_depth.h"
#include "base/json_file.h"
#include "base/log/log.h"

namespace tessaran::app {

namespace {

constexpr std::string_view kLogTarget = "tessaran_desktop_lib::window_state";

// Gives false and leaves `out` alone when the member is missing, of another kind or out of range
// for T. A number written as 1180.0 is a floating-point value and is refused.
template <class T>
bool read_member(const nlohmann::json& object, const char* key, T& out) {
  auto it = object.find(key);
  if (it == object.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  } else {
    if (!it->is_number_integer()) return false;
    // Unsigned values are checked in their own type, because one above the signed 64-bit maximum
    // would turn negative if read as signed. With a 32-bit unsigned T, 4294967295 passes and
    // 4294967296 does not.
    if (it->is_number_unsigned()) {
      const auto value = it->get<std::uint64_t>();
      if (value > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) return false;
      out = static_cast<T>(value);
      return true;
    }
    const auto value = it->get<std::int64_t>();
    if (value < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
        value > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
      return false;
    out = static_cast<T>(value);
    return true;
  }
}

Result<std::filesystem::path> state_file(const framework::App& app) {
  auto folder = app.platform().system().app_data_dir(app.identifier());
  if (!folder) return propagate(folder);
  return *folder / kWindowStateFileName;
}

}  // namespace

// All or nothing: a single record that is not an object or lacks a member empties the result,
// whatever its label. This is stricter than parse_window_state_file, which lets prev_x, prev_y and
// maximized be absent.
WindowStateRecords read_window_state_records(std::string_view text) {
  auto parsed = json_depth::parse_bounded(text);
  if (parsed.is_discarded() || !parsed.is_object()) return {};
  WindowStateRecords records;
  for (const auto& [label, value] : parsed.items()) {
    if (!value.is_object()) return {};
    WindowStateRecord record;
    const bool complete =
        read_member(value, "width", record.width) && read_member(value, "height", record.height) &&
        read_member(value, "x", record.x) && read_member(value, "y", record.y) &&
        read_member(value, "prev_x", record.prev_x) && read_member(value, "prev_y", record.prev_y) &&
        read_member(value, "maximized", record.maximized) && read_member(value, "visible", record.visible) &&
        read_member(value, "decorated", record.decorated) && read_member(value, "fullscreen", record.fullscreen);
    if (!complete) return {};
    records[label] = record;
  }
  return records;
}

std::string write_window_state_records(const WindowStateRecords& records) {
  // The ordered type writes members in the order listed here; plain nlohmann::json would sort them
  // by name.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [label, r] : records) {
    out[label] = nlohmann::ordered_json{{"width", r.width},
                                        {"height", r.height},
                                        {"x", r.x},
                                        {"y", r.y},
                                        {"prev_x", r.prev_x},
                                        {"prev_y", r.prev_y},
                                        {"maximized", r.maximized},
                                        {"visible", r.visible},
                                        {"decorated", r.decorated},
                                        {"fullscreen", r.fullscreen}};
  }
  return out.dump(2);
}

// Succeeds even when the folder or the file cannot be read; the run then starts with no records.
Result<void> WindowStatePlugin::initialize(framework::App& app) {
  records_.clear();
  auto path = state_file(app);
  if (!path) return {};
  // A folder in the file's place is unreadable like any other, never an exception.
  const auto read = json_file::read_text_file(*path);
  if (!read.read()) return {};
  records_ = read_window_state_records(read.text);
  return {};
}

WindowStateRecord& WindowStatePlugin::main_record() {
  // A missing record starts from zeros, as for a window seen for the first time.
  return records_.try_emplace(std::string(kMainWindowLabel)).first->second;
}

void WindowStatePlugin::on_window_event(framework::App& app, const std::string& window_label,
                                        framework::WindowEvent& event) {
  if (window_label != kMainWindowLabel) return;
  using Kind = framework::WindowEvent::Kind;
  auto& record = main_record();
  if (event.kind == Kind::Moved) {
    auto window = app.get_window(kMainWindowLabel);
    if (window) {
      // A minimized window can report a parked place (far off screen on Windows), which must not
      // replace the real corner. If the query itself fails, the move is recorded.
      if (auto minimized = window->is_minimized(); minimized && *minimized) return;
    }
    // Keeps the corner from before the latest move. When maximizing moves a window from (100, 50)
    // to (0, 0), prev becomes (100, 50), which compute_restore_plan uses for a maximized record.
    record.prev_x = record.x;
    record.prev_y = record.y;
    record.x = event.position.x;
    record.y = event.position.y;
    return;
  }
  if (event.kind == Kind::CloseRequested) {
    // Read now: once the close goes through, the window is gone before the run's end saves.
    if (auto window = app.get_window(kMainWindowLabel)) read_at_close_ = update_from_window(*window);
  }
}

bool WindowStatePlugin::update_from_window(const framework::Window& window) {
  auto maximized = window.is_maximized();
  auto minimized = window.is_minimized();
  // Both answers are needed before the record is touched, so this failure leaves it unchanged.
  if (!maximized || !minimized) return false;
  auto& record = main_record();
  record.maximized = *maximized;
  // The size and corner of a maximized or minimized window are not the ones to go back to, so the
  // stored ones stay. This still counts as a successful reading.
  if (*maximized || *minimized) return true;
  auto size = window.inner_size();
  if (!size) return false;
  // A zero side would make compute_restore_plan restore nothing, so the last real size is kept.
  if (size->width > 0 && size->height > 0) {
    record.width = size->width;
    record.height = size->height;
  }
  // Where the display server does not tell a window's place (Wayland), the last known
  // one stays.
  if (auto position = window.outer_position()) {
    record.x = position->x;
    record.y = position->y;
  }
  return true;
}

void WindowStatePlugin::on_run_event(framework::App& app, framework::RunEvent& event) {
  if (event.kind == framework::RunEvent::Kind::Exit) save(app);
}

void WindowStatePlugin::save(framework::App& app) {
  if (auto window = app.get_window(kMainWindowLabel)) {
    // A window that cannot be read now is no obstacle if the reading at the close request
    // succeeded, as the record already holds it. If the window no longer exists, the records are
    // written as they stand.
    if (!update_from_window(*window) && !read_at_close_) {
      log::debug(kLogTarget, "window-state: the main window could not be read; the file is left as it is");
      return;
    }
  }
  auto path = state_file(app);
  if (!path) {
    log::warn(kLogTarget, "window-state: no folder for the window-state file: {}", path.error());
    return;
  }
  // Whole or not at all, private to this user, like the other state files.
  auto written = json_file::write_text_file(*path, write_window_state_records(records_));
  // A failed write is only logged, so it does not hold up the exit.
  if (!written) {
    log::warn(kLogTarget, "window-state: could not write {}: {}", path->string(), written.error().message);
  }
}

}  // namespace tessaran::app
