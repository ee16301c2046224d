// Help, About, "Clear app data" (clicked again to confirm), then a setting changed in
// Preferences: it is saved, and after a restart Preferences shows it as it was left.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

const std::string kKeepRunning = "Keep Tessaran running after closing";

// The fixture adds one lookup, used on both sides of the restart so that both runs judge the same
// control.
class ClearData : public WorldJourney {
 protected:
  std::optional<Element> keep_running_switch(const Program& program) {
    // The caption can carry the same words as the switch, so labels are passed over; a label would
    // not tell whether the setting is on.
    return program.wait_for(
        [](const Element& e) { return e.name.find(kKeepRunning) != std::string::npos && e.role != "label"; }, 30s);
  }
};

TEST_F(ClearData, ASettingChangedAfterClearingAppDataSurvivesARestart) {
  if (!start_world()) return;
  // Declared outside the block because the comparison after the restart needs it once the first
  // run is over.
  bool was_on = false;
  {
    Program& program = start_program_in_world();
    ASSERT_TRUE(sign_in(program));
    ASSERT_NO_FATAL_FAILURE(open_menu_entry(program, "Help", "About"));
    auto clear = program.wait_for("push button", "Clear app data", 30s);
    ASSERT_TRUE(clear) << "About shows no Clear app data:\n" << describe(program.elements());
    press(*clear);
    // The first press only arms the button, which then shows under this other name; the second
    // press clears.
    auto confirm = program.wait_for("push button", "Click again to confirm", 10s);
    ASSERT_TRUE(confirm) << "clearing asked for no confirmation";
    press(*confirm);
    // "Cleared" shows for a moment only; the program's log tells that the clearing ran.
    EXPECT_TRUE(program.wait_for_log("clear-app-data: requested", 30s)) << "clearing app data never ran";
    snap("cleared");

    ASSERT_NO_FATAL_FAILURE(open_menu_entry(program, "File", "Preferences"));
    auto toggle = keep_running_switch(program);
    ASSERT_TRUE(toggle) << "Preferences shows no " << kKeepRunning << ":\n" << describe(program.elements());
    // Read before the press, so the test depends on no default: a switch found on must end off,
    // and one found off must end on.
    was_on = toggle->has_state("checked");
    press(*toggle);
    ASSERT_TRUE(program.wait_for(
        [&](const Element& e) {
          return e.name.find(kKeepRunning) != std::string::npos && e.role == toggle->role &&
                 e.has_state("checked") != was_on;
        },
        10s))
        << "the switch did not change";
    snap("changed");
    // The first run must have ended before the second starts, so the second can know the setting
    // only from what was saved.
    EXPECT_EQ(program.stop(), 0);
  }

  Program& again = start_program_in_world();
  // No sign-in here: the session is expected to outlive both the clearing and the restart.
  ASSERT_TRUE(wait_for_signed_in_home(60s, seq_of(world().page("home"))));
  ASSERT_NO_FATAL_FAILURE(open_menu_entry(again, "File", "Preferences"));
  auto toggle = keep_running_switch(again);
  ASSERT_TRUE(toggle) << "Preferences shows no " << kKeepRunning << " after the restart";
  snap("after-restart");
  EXPECT_EQ(toggle->has_state("checked"), !was_on) << "the setting did not survive the restart";
}

}  // namespace
}  // namespace tessaran::journeys
