#pragma once

// The screen as a user meets it: the windows the desktop shows, their place and size, real
// key presses and clicks, and pictures of what is on screen. Each session has its own way:
//   x11     XTest input, window properties, XGetImage
//   mutter  its RemoteDesktop and ScreenCast interfaces (mutter_seat.py); a window's place is
//           where it differs from the empty desktop's picture (mutter tells no other client)
//   sway    one virtual pointer and keyboard (wayland/seat.c), swaymsg (the tree of windows), grim
// A button's press and release, and a key's, come apart, as a person's do.

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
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

class Desktop;

// Whether an X window manager runs on the display; none when the display cannot be reached.
std::optional<bool> x11_window_manager_running(const std::string& display);

class Screen {
 public:
  explicit Screen(const Desktop& desktop);
  ~Screen();
  Screen(const Screen&) = delete;
  Screen& operator=(const Screen&) = delete;

  bool ready() const;
  // Why it is not ready.
  const std::string& failure() const { return failure_; }

  // An X window; under sway a container's id; under mutter 1, the program's window.
  using Window = unsigned long;
  // The windows of a process that the window manager shows (mapped client windows).
  std::vector<Window> shown_windows_of(pid_t pid) const;
  // Shown windows whose WM_CLASS class is `name` (e.g. "Dunst", whose toasts are windows).
  std::vector<Window> shown_windows_of_class(const std::string& name) const;
  // The window's icon as the window manager reads it (_NET_WM_ICON: width, height, ARGB …);
  // X11 only (a Wayland compositor shows no client another's icon).
  std::vector<unsigned long> icon(Window window) const;
  // The largest of them: the program's main window.
  std::optional<Window> main_window_of(pid_t pid) const;
  std::string title(Window window) const;
  // The window's inside in screen coordinates.
  std::optional<Box> geometry(Window window) const;
  // The window with what the desktop draws around it (its title bar, borders): under X11
  // the inside widened by the window manager's frame; under sway its container; under
  // mutter, which decorates no Wayland client, what the picture shows of it.
  std::optional<Box> frame(Window window) const;
  // Where a window of the program puts the origin of what its accessibility tree tells (its
  // title, and its own box as the tree tells it): the screen's under X11; under Wayland a
  // window knows no place of its own, so the origin of its surface.
  std::pair<int, int> origin_of(pid_t pid, const std::string& title, const Box& own) const;
  std::optional<Window> active_window() const;
  // Asks the window manager to raise and focus the window, as a click on it in a task
  // list does, and waits until it is the active one.
  bool activate(Window window, std::chrono::milliseconds limit);

  // A window of another program (this test's), such as a user has open beside the
  // program; shown, not yet active. X11 only.
  Window open_other_window(const std::string& title);
  void close_other_window(Window window);

  // A key combination as a user presses it: "ctrl+q", "alt+F4", "Return", "Tab", "ctrl+shift+t".
  bool key(const std::string& combination);
  // Types text character by character (letters, digits, punctuation of a US keyboard).
  bool type(const std::string& text);
  // A click at a screen point: the pointer moves there, the button goes down and a tenth of
  // a second later up. Buttons: 1 left, 2 middle, 3 right.
  void click(int x, int y, int number = 1);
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
  // The cursor shown at a screen point, the pointer moved there: its name as X11's XFixes
  // tells it; under Wayland the cursor theme's image (Adwaita) that a picture with the
  // pointer drawn in shows there (sway's grim -c, mutter's screen cast). Empty when none.
  std::string cursor_at(int x, int y);

  class Backend;

 private:
  std::unique_ptr<Backend> backend_;
  std::string failure_;
};

}  // namespace tessaran::journeys
