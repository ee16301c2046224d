// The main window as a user handles it: it has no frame of the desktop's, so its own edges
// resize it (not while maximised), and a size given that way comes back after the window
// was closed with its own × and the program started again. The place saved with it is where
// the window was under X11; under Wayland, where no client learns its window's place, the
// place an earlier X11 session saved stays for the next one. On a desktop that shows no tray
// icon (this session runs no StatusNotifier host, like GNOME without an extension)
// Preferences says so, and with "Keep running after closing" on, a start from the desktop
// entry brings the closed window back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <thread>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

class MainWindow : public WorldJourney {
 protected:
  std::filesystem::path window_state_file() {
    return desktop().config_home() / TESSARAN_APP_IDENTIFIER / ".window-state.json";
  }

  // The main window's record in the window-state file; null when there is none.
  nlohmann::json saved_main_window() {
    auto file = nlohmann::json::parse(read_text(window_state_file()), nullptr, false);
    return file.is_object() && file.contains("main") && file["main"].is_object() ? file["main"] : nlohmann::json();
  }
};

TEST_F(MainWindow, ItsEdgesResizeItAndTheSizeComesBackAfterCloseAndRestart) {
  if (!start_world()) return;
  // What an earlier run left (on X11, where the window's place is known): the window at
  // 140,70, a little smaller than the screen.
  constexpr int kSavedX = 140;
  constexpr int kSavedY = 70;
  std::filesystem::create_directories(window_state_file().parent_path());
  const nlohmann::json seeded = {{"main",
                                  {{"width", 1040},
                                   {"height", 700},
                                   {"x", kSavedX},
                                   {"y", kSavedY},
                                   {"prev_x", kSavedX},
                                   {"prev_y", kSavedY},
                                   {"maximized", false},
                                   {"visible", true},
                                   {"decorated", false},
                                   {"fullscreen", false}}}};
  std::ofstream(window_state_file()) << seeded.dump(2);
  Box resized;
  {
    Program& program = start_program_in_world();
    ASSERT_TRUE(sign_in(program));
    auto window = focus_main_window(program);
    ASSERT_TRUE(window);
    const Box before = *settled_geometry(*window);
    const auto settled = resize_by_corner(*window, before);
    ASSERT_TRUE(settled);
    resized = *settled;
    // The window follows the pointer (sway's resize lags the last motions by some pixels).
    EXPECT_NEAR(resized.width, before.width - 160, 20);
    EXPECT_NEAR(resized.height, before.height - 100, 12);

    // The left edge, in the middle of its height, pulled right.
    screen().drag(resized.x + 1, resized.center_y(), resized.x + 61, resized.center_y());
    ASSERT_TRUE(poll_until(
        [&] {
          auto now = screen().geometry(*window);
          return now && now->width < resized.width - 40;
        },
        10s))
        << "dragging the window's left edge did not resize it";
    const int before_left = resized.width;
    resized = *settled_geometry(*window);
    EXPECT_NEAR(resized.width, before_left - 60, 8);
    snap("resized");

    // Maximised, the same corner moves nothing (sway does not maximise a floating window).
    if (desktop().session() != Session::sway) {
      auto maximize = program.wait_for("push button", "Maximize", 10s);
      ASSERT_TRUE(maximize);
      press(*maximize);
      std::optional<Box> full;
      ASSERT_TRUE(
          poll_until([&] { return (full = screen().geometry(*window)) && full->width > resized.width + 100; }, 10s))
          << "Maximize did not maximise the window";
      full = settled_geometry(*window);
      screen().drag(full->x + full->width - 2, full->y + full->height - 2, full->x + full->width - 202,
                    full->y + full->height - 202);
      std::this_thread::sleep_for(500ms);
      auto after = settled_geometry(*window);
      ASSERT_TRUE(after);
      EXPECT_EQ(after->width, full->width) << "a maximised window was resized by its corner";
      EXPECT_EQ(after->height, full->height) << "a maximised window was resized by its corner";
      auto restore = program.wait_for("push button", "Restore", 10s);
      ASSERT_TRUE(restore);
      press(*restore);
      ASSERT_TRUE(poll_until([&] { return (full = screen().geometry(*window)) && full->width == resized.width; }, 10s))
          << "Restore did not give the window its size back";
    }

    // The window's own ×: with "Keep running after closing" off the program ends.
    auto close = program.wait_for([](const Element& e) { return e.role == "push button" && e.name == "Close"; }, 10s);
    ASSERT_TRUE(close) << "no Close button in the top bar";
    press(*close);
    ASSERT_TRUE(program.wait_for_exit(30s)) << "closing the window did not end the program";
  }

  // The size is saved; the place is the window's under X11, and under Wayland the one the
  // file held (not 0,0, which a later X11 session would take for the top-left corner).
  const auto saved = saved_main_window();
  ASSERT_TRUE(saved.is_object()) << "the window-state file holds no main window:\n" << read_text(window_state_file());
  EXPECT_EQ(saved.value("width", 0), resized.width) << saved.dump();
  EXPECT_EQ(saved.value("height", 0), resized.height) << saved.dump();
  const int expected_x = wayland(desktop().session()) ? kSavedX : resized.x;
  const int expected_y = wayland(desktop().session()) ? kSavedY : resized.y;
  EXPECT_EQ(saved.value("x", -1), expected_x) << saved.dump();
  EXPECT_EQ(saved.value("y", -1), expected_y) << saved.dump();

  Program& again = start_program_in_world();
  ASSERT_TRUE(wait_for_signed_in_home(60s, seq_of(world().page("home"))));
  auto window = focus_main_window(again);
  ASSERT_TRUE(window);
  const auto restored = settled_geometry(*window);
  ASSERT_TRUE(restored);
  snap("restarted");
  EXPECT_EQ(restored->width, resized.width) << "the size given before the close did not come back";
  EXPECT_EQ(restored->height, resized.height) << "the size given before the close did not come back";
  if (desktop().session() == Session::x11) {
    EXPECT_EQ(restored->x, resized.x) << "the place before the close did not come back";
    EXPECT_EQ(restored->y, resized.y) << "the place before the close did not come back";
  }
}

// The pointer 2 pixels inside each edge and corner shows that edge's resize cursor, over
// the page too (the page's arrow won there), and in the middle of the page no resize cursor.
TEST_F(MainWindow, EachEdgeAndCornerShowsItsResizeCursor) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto window = focus_main_window(program);
  ASSERT_TRUE(window);
  const auto box = settled_geometry(*window);
  ASSERT_TRUE(box);
  const int left = box->x + 2, right = box->x + box->width - 3;
  const int top = box->y + 2, bottom = box->y + box->height - 3;
  struct Place {
    const char* edge;
    int x, y;
    std::vector<std::string> names;  // the CSS name and the X cursor font's
  };
  const std::vector<Place> places = {
      {"top", box->center_x(), top, {"n-resize", "top_side"}},
      {"bottom", box->center_x(), bottom, {"s-resize", "bottom_side"}},
      {"left", left, box->center_y(), {"w-resize", "left_side"}},
      {"right", right, box->center_y(), {"e-resize", "right_side"}},
      {"top-left", left, top, {"nw-resize", "top_left_corner"}},
      {"top-right", right, top, {"ne-resize", "top_right_corner"}},
      {"bottom-left", left, bottom, {"sw-resize", "bottom_left_corner"}},
      {"bottom-right", right, bottom, {"se-resize", "bottom_right_corner"}},
  };
  std::string seen;
  for (const auto& place : places) {
    std::string name;
    // The page may answer the motion late: the cursor is read until it is the edge's.
    poll_until(
        [&] {
          name = screen().cursor_at(place.x, place.y);
          return std::find(place.names.begin(), place.names.end(), name) != place.names.end();
        },
        3s);
    seen += std::string(seen.empty() ? "" : ", ") + place.edge + " " + (name.empty() ? "(none told)" : name);
    EXPECT_THAT(place.names, ::testing::Contains(name)) << "at the " << place.edge << " edge";
  }
  const std::string middle = screen().cursor_at(box->center_x(), box->center_y());
  seen += ", middle " + (middle.empty() ? std::string("(none told)") : middle);
  EXPECT_EQ(middle.find("resize"), std::string::npos) << "the middle of the page shows " << middle;
  snap("cursor-at-the-middle");
  std::cout << "journey: " << session_name(desktop().session()) << ": cursors: " << seen << "\n";
}

// Five drags in a row on the window's edges, each checked: every one resizes the window
// (under sway every second one was lost).
TEST_F(MainWindow, FiveEdgeDragsInARowEachResizeIt) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto window = focus_main_window(program);
  ASSERT_TRUE(window);
  auto now = settled_geometry(*window);
  ASSERT_TRUE(now);
  // On the right edge, in and out in turn, each drag pressed where the last one let go (a
  // hand that pulls again at once, with no motion between release and press).
  int took = 0;
  std::string lost;
  int x = now->x + now->width - 2;
  const int y = now->center_y();
  for (int drag = 1; drag <= 5; ++drag) {
    const Box before = *now;
    const int dx = drag % 2 == 1 ? -60 : 60;
    screen().drag(x, y, x + dx, y);
    x += dx;
    const bool followed = poll_until(
        [&] {
          auto after = screen().geometry(*window);
          return after && std::abs(after->width - before.width) > 30;
        },
        5s);
    if (followed) {
      ++took;
    } else {
      lost += std::string(lost.empty() ? "" : ", ") + "drag " + std::to_string(drag);
    }
    now = settled_geometry(*window);
    ASSERT_TRUE(now);
    // Where the pointer let go is off the window's border (a lost drag, or sway's resize
    // lagging the last motions): the next drag is aimed at the edge again.
    const int edge = now->x + now->width;
    if (x < edge - 5 || x > edge - 1) x = edge - 2;
  }
  snap("after-five-drags");
  std::cout << "journey: " << session_name(desktop().session()) << ": " << took << " of 5 edge drags took\n";
  EXPECT_EQ(took, 5) << "lost: " << lost;
}

TEST_F(MainWindow, WithoutATrayAStartFromTheDesktopEntryBringsTheClosedWindowBack) {
  if (!start_world()) return;
  const std::string keep_running = "Keep Tessaran running after closing";
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto window = focus_main_window(program);
  ASSERT_TRUE(window);

  ASSERT_TRUE(screen().key("ctrl+comma"));
  auto toggle = program.wait_for(
      [&](const Element& e) { return e.name.find(keep_running) != std::string::npos && e.role != "label"; }, 30s);
  ASSERT_TRUE(toggle) << "Preferences shows no " << keep_running << ":\n" << describe(program.elements());
  EXPECT_TRUE(program.wait_for(
      [](const Element& e) {
        return e.name.find("This desktop shows no tray icon") != std::string::npos ||
               e.text.find("This desktop shows no tray icon") != std::string::npos;
      },
      10s))
      << "Preferences does not say that this desktop shows no tray icon:\n"
      << describe(program.elements());
  // Nor does it promise a start at login into a tray this desktop does not show.
  EXPECT_TRUE(program.wait_for(
      [](const Element& e) {
        return e.name.find("Starts Tessaran in the background, with no window and no tray icon") != std::string::npos ||
               e.text.find("Starts Tessaran in the background, with no window and no tray icon") != std::string::npos;
      },
      10s))
      << "Preferences does not say what a start at login does on this desktop:\n"
      << describe(program.elements());
  {
    const auto shown = program.elements();
    EXPECT_TRUE(std::none_of(shown.begin(), shown.end(), [](const Element& e) {
      return e.name.find("hidden in the system tray") != std::string::npos ||
             e.text.find("hidden in the system tray") != std::string::npos;
    })) << "Preferences still says a start at login hides Tessaran in the system tray";
  }
  snap("preferences-without-tray");
  if (!toggle->has_state("checked")) {
    press(*toggle);
    ASSERT_TRUE(program.wait_for(
        [&](const Element& e) {
          return e.name.find(keep_running) != std::string::npos && e.role == toggle->role && e.has_state("checked");
        },
        10s))
        << "the switch did not turn on";
  }
  auto done = program.wait_for("push button", "Done", 10s);
  ASSERT_TRUE(done);
  press(*done);

  ASSERT_TRUE(focus_main_window(program));
  auto close = program.wait_for([](const Element& e) { return e.role == "push button" && e.name == "Close"; }, 10s);
  ASSERT_TRUE(close);
  press(*close);
  ASSERT_TRUE(poll_until([&] { return screen().shown_windows_of(program.pid()).empty(); }, 20s))
      << "the window did not close";
  ASSERT_TRUE(program.running()) << "the program ended although it was to keep running";

  // What the desktop entry runs, with the launcher's startup id as an X11 launcher sets it.
  Program& launcher = start_program_in_world({}, {"DESKTOP_STARTUP_ID=journey-launch-1"});
  EXPECT_EQ(launcher.wait_for_exit(30s), std::optional<int>(0)) << "the second start was not handed over";
  ASSERT_TRUE(poll_until([&] { return !screen().shown_windows_of(program.pid()).empty(); }, 20s))
      << "the second start did not bring the window back";
  // The program brings it forward itself: nothing here asks the window manager to.
  EXPECT_TRUE(poll_until(
      [&] {
        auto main = screen().main_window_of(program.pid());
        return main && screen().active_window() == main;
      },
      10s))
      << "the window came back but is not the active one";
  snap("back");
}

}  // namespace
}  // namespace tessaran::journeys
