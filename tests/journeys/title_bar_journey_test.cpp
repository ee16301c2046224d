// The window's own top bar as a user handles it: it is the window's one title bar (the
// desktop draws none around it, also where it decorates windows itself), a drag on an empty
// spot of it moves the window, a second start from the desktop while it runs brings it
// forward over another program's window, and in a window narrower than its least width (a
// tile of sway's) its − □ × stay on screen and its × closes it, as Preferences' × does.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <utility>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

class TitleBar : public WorldJourney {
 protected:
  // Whether the program's window is the one the desktop made active, as the program itself
  // is told (the state its accessibility tree shows).
  static bool active(const Program& program) {
    for (const auto& element : program.elements()) {
      if (element.role == "frame" && element.has_state("active")) return true;
    }
    return false;
  }

  std::optional<Screen::Window> window_titled(const Program& program, const std::string& title) {
    std::optional<Screen::Window> found;
    poll_until(
        [&] {
          for (auto window : screen().shown_windows_of(program.pid())) {
            if (screen().title(window).find(title) != std::string::npos) found = window;
          }
          return found.has_value();
        },
        30s);
    return found;
  }

  // A click as a hand gives it: the pointer comes to rest, the button goes down, the hand
  // drifts a pixel or two while it holds, and the button comes up a moment later.
  void click_by_hand(const Box& box) {
    const int x = box.center_x();
    const int y = box.center_y();
    screen().move_pointer(x - 3, y - 2);
    std::this_thread::sleep_for(80ms);
    screen().move_pointer(x - 1, y - 1);
    std::this_thread::sleep_for(60ms);
    screen().button(1, true);
    for (const auto& [dx, dy] : {std::pair{0, 0}, std::pair{1, 0}, std::pair{2, 1}}) {
      std::this_thread::sleep_for(50ms);
      screen().move_pointer(x + dx, y + dy);
    }
    std::this_thread::sleep_for(60ms);
    screen().button(1, false);
  }

  // Whether a control is painted inside the window on screen: its box lies inside the
  // window's, and what shows there is the bar's colour with a glyph on it.
  ::testing::AssertionResult shown_inside(const std::string& what, const Box& control, const Box& window) {
    if (control.x < window.x || control.x + control.width > window.x + window.width || control.y < window.y ||
        control.y + control.height > window.y + window.height) {
      return ::testing::AssertionFailure() << what << " at " << control.x << ".." << control.x + control.width << ","
                                           << control.y << " lies outside the window on screen, " << window.x << ".."
                                           << window.x + window.width << " wide " << window.width;
    }
    const Image bar = screen().capture(Box{window.x + 1, control.y, 3, control.height});
    const Image shown = screen().capture(control);
    if (bar.width == 0 || shown.width == 0) return ::testing::AssertionFailure() << "no picture of the screen";
    const std::uint32_t colour = bar.dominant_colour(Box{0, 0, bar.width, bar.height});
    const double share = shown.share_near(Box{0, 0, shown.width, shown.height}, colour, 12);
    // A glyph is a few pixels at least (− is a line): more than eight not of the bar's colour.
    const double glyph = (1.0 - share) * shown.width * shown.height;
    if (share < 0.4 || glyph < 8) {
      return ::testing::AssertionFailure() << what << " shows no glyph on the bar's colour " << std::hex << colour
                                           << std::dec << " (" << share << " of its pixels are of it)";
    }
    return ::testing::AssertionSuccess();
  }

  // The main window's − □ × as its tree tells them, each painted inside the window.
  std::optional<Element> window_controls_inside(const Program& program, Screen::Window window, const char* layout) {
    const auto placed = settled_geometry(window);
    if (!placed) {
      ADD_FAILURE() << "the main window has no place on screen " << layout;
      return std::nullopt;
    }
    std::optional<Element> close;
    for (const char* name : {"Minimize", "Maximize", "Close"}) {
      auto control = program.wait_for(
          [&](const Element& e) {
            return e.role == "push button" &&
                   (e.name == name || (std::string(name) == "Maximize" && e.name == "Restore")) && e.box.width > 0 &&
                   e.box.y < placed->y + 60;
          },
          10s);
      if (!control) {
        ADD_FAILURE() << "the top bar shows no " << name << " " << layout << ":\n" << describe(program.elements());
        return std::nullopt;
      }
      EXPECT_TRUE(shown_inside(std::string(name) + " " + layout, control->box, *placed));
      if (std::string(name) == "Close") close = control;
    }
    return close;
  }
};

TEST_F(TitleBar, ItIsTheOnlyOneAndADragOnAnEmptySpotMovesTheWindow) {
  if (!start_world()) return;
  if (desktop().session() == Session::sway) {
    // As sway comes configured: it draws a title bar and a border around every floating
    // window whose client does not say it decorates itself.
    ASSERT_EQ(desktop()
                  .run({"/usr/bin/swaymsg", "-s", desktop().sway_socket(),
                        "default_border normal; default_floating_border normal"})
                  .status,
              0);
  }
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto window = focus_main_window(program);
  ASSERT_TRUE(window);

  // One title bar, the program's own: the desktop adds nothing around the window, which is
  // all the program's own surface. (mutter decorates no Wayland client at all: there the
  // picture of the window is as large as the surface.)
  auto own = program.wait_for([](const Element& e) { return e.role == "frame" && e.box.width > 400; }, 10s);
  ASSERT_TRUE(own) << "the main window shows no frame in its tree:\n" << describe(program.elements());
  const auto outer = screen().frame(*window);
  const auto inside = screen().geometry(*window);
  ASSERT_TRUE(outer && inside);
  EXPECT_TRUE(outer->x == inside->x && outer->y == inside->y && outer->width == inside->width &&
              outer->height == inside->height)
      << "the desktop draws a frame around the window: " << outer->width << "x" << outer->height << " at " << outer->x
      << "," << outer->y << " around its inside " << inside->width << "x" << inside->height << " at " << inside->x
      << "," << inside->y;
  EXPECT_EQ(inside->width, own->box.width) << "the window on screen is not the program's own surface";
  EXPECT_EQ(inside->height, own->box.height) << "the window on screen is not the program's own surface";
  snap("one-title-bar");
  auto menu = program.wait_for("push button", "Menu", 10s);
  auto add = program.wait_for("push button", "New tab", 10s);
  ASSERT_TRUE(menu && add) << "the top bar shows no Menu or New tab button";
  ASSERT_TRUE(drawn(*menu));
  const auto before = screen().geometry(*window);
  ASSERT_TRUE(before);

  // Between the tabs and the window's buttons the bar is empty. The window nearly fills the
  // screen: it moves a little, and stays on it (where a picture shows all of it).
  const int x = (add->box.x + add->box.width + menu->box.x) / 2;
  const int y = menu->box.center_y();
  constexpr int kRight = -40;
  constexpr int kDown = 8;
  screen().drag(x, y, x + kRight, y + kDown);
  std::optional<Box> after;
  EXPECT_TRUE(poll_until(
      [&] {
        after = screen().geometry(*window);
        return after && std::abs(after->x - (before->x + kRight)) <= 2 && std::abs(after->y - (before->y + kDown)) <= 2;
      },
      10s))
      << "the drag did not move the window by " << kRight << "," << kDown << " (was at " << before->x << ","
      << before->y << ", now " << (after ? std::to_string(after->x) + "," + std::to_string(after->y) : "unknown")
      << ")";
  snap("moved");
  if (after) {
    EXPECT_EQ(after->width, before->width) << "the drag changed the window's size";
    EXPECT_EQ(after->height, before->height) << "the drag changed the window's size";
  }
}

TEST_F(TitleBar, ASecondStartBringsTheRunningWindowForward) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  ASSERT_TRUE(focus_main_window(program));
  ASSERT_TRUE(poll_until([&] { return active(program); }, 10s)) << "the program's window never became active";

  const auto other = screen().open_other_window("Notes");
  ASSERT_NE(other, 0U) << "the other window did not open";
  ASSERT_TRUE(poll_until([&] { return !active(program); }, 10s)) << "the other window did not take the focus";
  snap("other-window-in-front");

  // As the desktop's launcher starts it: the running instance takes the link and shows.
  Program& second = start_program_in_world({"tessaran://open"});
  EXPECT_TRUE(second.wait_for_exit(30s)) << "the second start did not hand over and end";
  EXPECT_TRUE(poll_until([&] { return active(program); }, 15s)) << "the running window did not come forward";
  snap("brought-forward");
  screen().close_other_window(other);
}

TEST_F(TitleBar, InANarrowWindowItsControlsStayOnScreenAndItsCloseButtonClosesIt) {
  const bool sway = chosen_session() == Session::sway;
  if (!start_world({.sway_stock = sway})) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto window = focus_main_window(program);
  ASSERT_TRUE(window);
  constexpr int kNarrow = 640;
  Screen::Window other = 0;

  if (sway) {
    // As sway comes configured, Preferences opens in a tile beside the main window: half the
    // screen each, less than either window's least width.
    ASSERT_TRUE(screen().key("ctrl+comma"));
    auto preferences = window_titled(program, "Preferences");
    ASSERT_TRUE(preferences) << "Preferences did not open";
    const auto tile = settled_geometry(*preferences);
    ASSERT_TRUE(tile);
    ASSERT_LE(tile->width, kNarrow + 4) << "sway did not tile Preferences beside the main window";
    std::cout << "narrow: Preferences in a tile of " << tile->width << "x" << tile->height << " at " << tile->x << ","
              << tile->y << "\n";
    ASSERT_TRUE(window_controls_inside(program, *window, "beside Preferences"));
    // Preferences' × is GTK's, in its header bar at the window's top right.
    const Box close{tile->x + tile->width - 36, tile->y + 11, 24, 24};
    snap("tiled-beside-preferences");
    ASSERT_TRUE(shown_inside("Preferences' ×", close, *tile));
    click_by_hand(close);
    ASSERT_TRUE(poll_until(
        [&] {
          const auto shown = screen().shown_windows_of(program.pid());
          return std::find(shown.begin(), shown.end(), *preferences) == shown.end();
        },
        20s))
        << "a click on Preferences' × did not close it";

    // Another program's window beside the main window: the main window's tile is as narrow.
    other = screen().open_other_window("Notes");
    ASSERT_NE(other, 0U) << "the other window did not open";
    ASSERT_TRUE(poll_until(
        [&] {
          const auto now = screen().geometry(*window);
          return now && now->width <= kNarrow + 4;
        },
        10s))
        << "sway did not tile the main window beside the other one";
  } else {
    // The right edge pulled in to 640 pixels, as far as the desktop lets it.
    const auto before = settled_geometry(*window);
    ASSERT_TRUE(before);
    const int y = before->y + before->height / 2;
    screen().drag(before->x + before->width - 2, y, before->x + kNarrow - 2, y);
    const auto after = settled_geometry(*window);
    ASSERT_TRUE(after);
    std::cout << "narrow: the right edge pulled in to " << kNarrow << ": the window is " << after->width << " wide\n";
    if (after->width > kNarrow + 20) {
      GTEST_SKIP() << session_name(desktop().session()) << " keeps the window at its least width (" << after->width
                   << " pixels): it is never narrower than its top bar";
    }
  }

  const auto placed = settled_geometry(*window);
  ASSERT_TRUE(placed);
  std::cout << "narrow: the main window is " << placed->width << "x" << placed->height << " at " << placed->x << ","
            << placed->y << "\n";
  auto close = window_controls_inside(program, *window, "in a narrow window");
  snap("narrow-main-window");
  ASSERT_TRUE(close);
  click_by_hand(close->box);
  EXPECT_TRUE(program.wait_for_exit(30s)) << "a click on the main window's × did not close it (and end the program)";
  screen().close_other_window(other);
}

}  // namespace
}  // namespace tessaran::journeys
