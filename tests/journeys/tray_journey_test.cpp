// The tray icon as a StatusNotifier host that looks icons up by theme name draws it
// (swaybar's tray): the program's own picture, not the host's "no icon" placeholder, for a
// build that is not installed (no icon of the program in any theme).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tray.h"
#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

class Tray : public WorldJourney {};

TEST_F(Tray, SwaybarsTrayShowsTheProgramsIcon) {
  if (!start_world({.sway_bar = true})) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  ASSERT_TRUE(poll_until([&] { return !tray_menu_labels(desktop(), program.pid()).empty(); }, 30s))
      << "the program exported no tray item";
  // The bar along the top; its tray at the right end. The program's mark is violet
  // (124,92,255); swaybar's placeholder for an icon it cannot find is red.
  constexpr std::uint32_t kViolet = 0x7c5cff;
  constexpr std::uint32_t kRed = 0xff0000;
  const Box tray{kScreenWidth - 200, 0, 200, 30};
  double violet = 0;
  Image bar;
  poll_until(
      [&] {
        bar = screen().capture(tray);
        violet = bar.share_near({0, 0, bar.width, bar.height}, kViolet, 40);
        return violet > 0.01;
      },
      20s);
  snap("swaybar-tray");
  const double red = bar.share_near({0, 0, bar.width, bar.height}, kRed, 60);
  EXPECT_GT(violet, 0.01) << "swaybar's tray shows no violet of the program's icon";
  EXPECT_LT(red, 0.005) << "swaybar's tray shows its red placeholder";
}

}  // namespace
}  // namespace tessaran::journeys
