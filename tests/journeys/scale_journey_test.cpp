// At an interface scale of 125 % (Preferences, Appearance, App: Bigger twice), the tab's
// page starts right below the top bar and fills the rest of the window inside its frame.
// On a screen of scale 2 a size given by the window's corner comes back after the window was
// closed with its own × and the program started again.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

constexpr int kTopBar = 52;  // CSS pixels of the shell's top bar
constexpr int kFrame = 6;    // CSS pixels of the frame the shell draws around the window

class Scale : public WorldJourney {};

TEST_F(Scale, At125PercentTheTabFillsTheWindowBelowTheTopBar) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto window = focus_main_window(program);
  ASSERT_TRUE(window);

  // Preferences: Ctrl+Comma, Appearance, "Bigger" for the App twice (100 → 110 → 125 %).
  ASSERT_TRUE(screen().key("ctrl+comma"));
  auto appearance = program.wait_for([](const Element& e) { return e.name == "Appearance"; }, 30s);
  ASSERT_TRUE(appearance) << "Preferences did not open on Ctrl+Comma";
  press(*appearance);
  for (int step = 0; step < 2; ++step) {
    auto bigger = program.wait_for("push button", "Bigger: App", 10s);
    ASSERT_TRUE(bigger) << "no Bigger button for the App scale";
    press(*bigger);
    ASSERT_TRUE(program.wait_for(
        [&](const Element& e) {
          return e.text.find(step == 0 ? "110%" : "125%") != std::string::npos ||
                 e.name.find(step == 0 ? "110%" : "125%") != std::string::npos;
        },
        10s))
        << "the scale did not change";
  }
  // Preferences stays open beside; the main window is what is measured.
  ASSERT_TRUE(focus_main_window(program));

  const double scale = 1.25;
  const Box inside = *screen().geometry(*window);
  const int top = inside.y + static_cast<int>(std::lround(kTopBar * scale));
  const int frame = static_cast<int>(std::lround(kFrame * scale));
  // The tab's page is the document that is not the shell's own (which covers the window).
  auto page = program.wait_for(
      [&](const Element& e) {
        return e.role == "document web" && e.box.height < inside.height - 10 && std::abs(e.box.y - top) <= 1 &&
               std::abs(e.box.x - (inside.x + frame)) <= 1 &&
               std::abs(e.box.x + e.box.width - (inside.x + inside.width - frame)) <= 1 &&
               std::abs(e.box.y + e.box.height - (inside.y + inside.height - frame)) <= 1;
      },
      30s);
  snap("at-125-percent");
  EXPECT_TRUE(page) << "the tab is not placed below the top bar filling the window (window " << inside.x << ","
                    << inside.y << " " << inside.width << "x" << inside.height << ", expected top " << top << ", frame "
                    << frame << "):\n"
                    << describe(program.elements());
}

TEST_F(Scale, AtScale2ASizeGivenByTheCornerComesBackAfterCloseAndRestart) {
  if (!start_world({.scale = 2})) return;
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
    snap("resized");
    auto close = program.wait_for([](const Element& e) { return e.role == "push button" && e.name == "Close"; }, 10s);
    ASSERT_TRUE(close) << "no Close button in the top bar";
    press(*close);
    ASSERT_TRUE(program.wait_for_exit(30s)) << "closing the window did not end the program";
  }
  // Saved as the screen's pixels, two for each of the desktop's.
  const auto file = nlohmann::json::parse(
      read_text(desktop().config_home() / TESSARAN_APP_IDENTIFIER / ".window-state.json"), nullptr, false);
  ASSERT_TRUE(file.is_object() && file.contains("main")) << "no window-state file with the main window";
  EXPECT_EQ(file["main"].value("width", 0), 2 * resized.width) << file.dump();
  EXPECT_EQ(file["main"].value("height", 0), 2 * resized.height) << file.dump();

  Program& again = start_program_in_world();
  ASSERT_TRUE(wait_for_signed_in_home(60s, seq_of(world().page("home"))));
  auto window = focus_main_window(again);
  ASSERT_TRUE(window);
  const auto restored = settled_geometry(*window);
  ASSERT_TRUE(restored);
  snap("restarted");
  EXPECT_EQ(restored->width, resized.width) << "the size given before the close did not come back";
  EXPECT_EQ(restored->height, resized.height) << "the size given before the close did not come back";
}

}  // namespace
}  // namespace tessaran::journeys
