#pragma once

// The framework plugin "window-state": it follows the main window's place, size and
// maximized state during the run and writes ".window-state.json" at exit. It never
// restores the window itself; window_state_io does that once, at the first showing.
//
//   builder.plugin(std::make_unique<WindowStatePlugin>());
//
// Records of other labels already in the file are kept and written back unchanged.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "framework/app.h"

namespace tessaran::app {

// One window as the plugin writes it: all ten members, in this order.
struct WindowStateRecord {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t prev_x = 0;
  std::int32_t prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;
  bool operator==(const WindowStateRecord&) const = default;
};

using WindowStateRecords = std::map<std::string, WindowStateRecord>;

// The plugin's own reading: an object of full records; anything else is no records.
WindowStateRecords read_window_state_records(std::string_view text);
// Pretty-printed with two spaces, members in record order.
std::string write_window_state_records(const WindowStateRecords& records);

class WindowStatePlugin final : public framework::Plugin {
 public:
  std::string name() const override { return "window-state"; }
  Result<void> initialize(framework::App& app) override;
  void on_window_event(framework::App& app, const std::string& window_label, framework::WindowEvent& event) override;
  void on_run_event(framework::App& app, framework::RunEvent& event) override;

  // What the plugin holds now (tests).
  const WindowStateRecords& records() const { return records_; }

 private:
  WindowStateRecord& main_record();
  // From the window: maximized; size and outer position (where the backend knows it) when
  // neither maximized nor minimized. False when the window's state could not be read.
  bool update_from_window(const framework::Window& window);
  void save(framework::App& app);

  // Window events and run events come on the main thread only.
  WindowStateRecords records_;
  // Whether the main window was read when its close was asked for.
  bool read_at_close_ = false;
};

}  // namespace tessaran::app
