// Ending the program as a user does: Ctrl+Q, Quit in the menu, and closing the window
// before signing in while "Keep running after closing" is off (the default on Linux).

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;
using ::testing::Optional;

// A world build starts only with a world; these need no more of it than its being there.
class Quit : public WorldJourney {};

TEST_F(Quit, ClosingTheWindowBeforeSignInEndsTheProgram) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  auto login = program.wait_for("push button", "Log in with browser", 60s);
  ASSERT_TRUE(login) << "the sign-in screen never showed";
  ASSERT_TRUE(focus_main_window(program)) << "the main window was never shown and active";
  EXPECT_TRUE(drawn(*login));
  snap("sign-in-screen");

  // The window manager's close key: the window gets its close request.
  ASSERT_TRUE(screen().key("alt+F4"));
  EXPECT_TRUE(poll_until([&] { return screen().shown_windows_of(program.pid()).empty(); }, 20s))
      << "the window did not close";
  EXPECT_THAT(program.wait_for_exit(30s), Optional(0)) << "the program kept running after its window was closed";
}

TEST_F(Quit, CtrlQOnTheSignInScreenEndsTheProgram) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(program.wait_for("push button", "Log in with browser", 60s)) << "the sign-in screen never showed";
  ASSERT_TRUE(focus_main_window(program)) << "the main window was never shown and active";

  ASSERT_TRUE(screen().key("ctrl+q"));
  EXPECT_THAT(program.wait_for_exit(30s), Optional(0)) << "Ctrl+Q did not end the program";
}

class QuitSignedIn : public WorldJourney {};

TEST_F(QuitSignedIn, CtrlQAndQuitInTheMenuEndTheProgram) {
  if (!start_world()) return;
  {
    Program& program = start_program_in_world();
    ASSERT_TRUE(sign_in(program));
    ASSERT_TRUE(focus_main_window(program));
    ASSERT_TRUE(screen().key("ctrl+q"));
    EXPECT_THAT(program.wait_for_exit(30s), Optional(0)) << "Ctrl+Q did not end the signed-in program";
    if (program.running()) program.stop();  // so that the next start is not handed over to it
  }
  Program& program = start_program_in_world();
  ASSERT_TRUE(wait_for_signed_in_home(60s, seq_of(world().page("home"))));
  auto menu = program.wait_for("push button", "Menu", 30s);
  ASSERT_TRUE(menu) << "no Menu button in the top bar";
  press(*menu);
  auto file = program.wait_for_menu_entry("File", 10s);
  ASSERT_TRUE(file) << "the menu did not open";
  press(*file);
  auto quit = program.wait_for_menu_entry("Quit", 10s);
  ASSERT_TRUE(quit) << "the menu did not open, or has no Quit";
  snap("menu");
  press(*quit);
  EXPECT_THAT(program.wait_for_exit(30s), Optional(0)) << "Quit in the menu did not end the program";
}

}  // namespace
}  // namespace tessaran::journeys
