// The window's own top bar as a user handles it: it is the window's one title bar (the
// desktop draws none around it, also where it decorates windows itself), a drag on an empty
// spot of it moves the window, and a second start from the desktop while it runs brings it
// forward over another program's window.

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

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

}  // namespace
}  // namespace tessaran::journeys
