#pragma once

// The X screen as a user meets it: the windows the window manager shows, their place and
// size, real key presses and clicks (XTest), and pictures of what is on screen.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tessaran::journeys {

struct Box {
  int x = 0;
  int y = 0;
  int width = 0;
  int height = 0;
  int center_x() const { return x + width / 2; }
  int center_y() const { return y + height / 2; }
};

// A picture of part of the screen, 8-bit RGB.
struct Image {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgb;

  bool save_png(const std::filesystem::path& path) const;
  // The share (0..1) of pixels inside `box` (image coordinates) within `tolerance` of the colour.
  double share_near(const Box& box, std::uint32_t colour, int tolerance) const;
  // The most common colour inside `box`, as 0xRRGGBB.
  std::uint32_t dominant_colour(const Box& box) const;
};

class Screen {
 public:
  explicit Screen(const std::string& display);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool ready() const { return display_ != nullptr; }
  bool window_manager_running() const;

  using Window = unsigned long;
  // The windows of a process that the window manager shows (mapped client windows).
  std::vector<Window> shown_windows_of(pid_t pid) const;
  // Shown windows whose WM_CLASS class is `name` (e.g. "Dunst", whose toasts are windows).
  std::vector<Window> shown_windows_of_class(const std::string& name) const;
  // The window's icon as the window manager reads it (_NET_WM_ICON: width, height, ARGB …).
  std::vector<unsigned long> icon(Window window) const;
  // The largest of them: the program's main window.
  std::optional<Window> main_window_of(pid_t pid) const;
  std::string title(Window window) const;
  // The window's inside in screen coordinates.
  std::optional<Box> geometry(Window window) const;
  std::optional<Window> active_window() const;
  // Asks the window manager to raise and focus the window, as a click on it in a task
  // list does, and waits until it is the active one.
  bool activate(Window window, std::chrono::milliseconds limit);

  // A window of another program (this test's), such as a user has open beside the
  // program; shown, not yet active.
  Window open_other_window(const std::string& title);
  void close_other_window(Window window);

  // A key combination as a user presses it: "ctrl+q", "alt+F4", "Return", "Tab", "ctrl+shift+t".
  bool key(const std::string& combination);
  // Types text character by character (letters, digits, punctuation of a US keyboard).
  bool type(const std::string& text);
  // A left click at a screen point.
  void click(int x, int y);
  void move_pointer(int x, int y);
  // One pointer button (1 left, 3 right) going down or up, alone.
  void button(int number, bool down);
  // A click as a hand gives it: the pointer goes there, the button goes down, and comes up
  // `held` later.
  void click_held(int x, int y, int number, std::chrono::milliseconds held = std::chrono::milliseconds(100));
  // A button pressed at one point, the pointer moved there in small steps, released there.
  void drag(int from_x, int from_y, int to_x, int to_y, int number = 1);

  Image capture(const Box& box) const;
  Image capture_screen() const;

 private:
  void* display_ = nullptr;  // Display*
};

}  // namespace tessaran::journeys
