// Tabs as a user handles them: open one with the strip's button and another with Ctrl+T,
// switch by clicking, close one with its close button, and after a restart the strip
// holds the same tabs. Ctrl+W closes the active tab, and on Home (which cannot be closed)
// nothing at all. A tab's context menu as a hand works it: the right button held a moment,
// and pressed on the tab, dragged onto an item and released there.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;

std::vector<std::string> names_of(const std::vector<Element>& tabs) {
  std::vector<std::string> names;
  for (const auto& tab : tabs) names.push_back(tab.name);
  return names;
}

class Tabs : public WorldJourney {};

TEST_F(Tabs, OpenSwitchCloseAndTheStripComesBackAfterARestart) {
  if (!start_world()) return;
  std::vector<std::string> before_restart;
  {
    Program& program = start_program_in_world();
    ASSERT_TRUE(sign_in(program));
    ASSERT_TRUE(program.wait_for("page tab", "Home", 30s));
    const std::size_t fixed = tabs_of(program.elements()).size();

    auto add = program.wait_for("push button", "New tab", 10s);
    ASSERT_TRUE(add) << "no New tab button";
    press(*add);
    auto tabs = wait_for_tabs(program, fixed + 1);
    ASSERT_EQ(tabs.size(), fixed + 1) << "the New tab button opened no tab";
    EXPECT_TRUE(tabs.back().has_state("selected")) << "the new tab is not the active one";

    ASSERT_TRUE(screen().key("ctrl+t"));
    tabs = wait_for_tabs(program, fixed + 2);
    ASSERT_EQ(tabs.size(), fixed + 2) << "Ctrl+T opened no tab";
    snap("three-tabs");

    // Switch: a click on Home makes it the active tab.
    press(tabs.front());
    EXPECT_TRUE(program.wait_for(
        [](const Element& e) { return e.role == "page tab" && e.name == "Home" && e.has_state("selected"); }, 10s))
        << "a click on Home did not switch to it";

    // Close: the close button shows while the pointer is on the tab.
    const Element last = tabs.back();
    screen().move_pointer(last.box.center_x(), last.box.center_y());
    auto close = program.wait_for("push button", "Close " + last.name, 10s);
    ASSERT_TRUE(close) << "no close button on the tab " << last.name;
    press(*close);
    tabs = wait_for_tabs(program, fixed + 1);
    ASSERT_EQ(tabs.size(), fixed + 1) << "the close button did not close the tab";
    before_restart = names_of(tabs);
    snap("after-close");
    EXPECT_EQ(program.stop(), 0);
  }

  Program& again = start_program_in_world();
  ASSERT_TRUE(wait_for_signed_in_home(60s, seq_of(world().page("home"))));
  auto tabs = wait_for_tabs(again, before_restart.size());
  EXPECT_THAT(names_of(tabs), ElementsAreArray(before_restart)) << "the strip did not come back as it was";
  snap("restarted");
}

TEST_F(Tabs, CtrlWClosesTheActiveTabAndOnHomeNothing) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  ASSERT_TRUE(program.wait_for("page tab", "Home", 30s));
  auto window = focus_main_window(program);
  ASSERT_TRUE(window);
  const std::size_t fixed = tabs_of(program.elements()).size();

  ASSERT_TRUE(screen().key("ctrl+t"));
  ASSERT_EQ(wait_for_tabs(program, fixed + 1).size(), fixed + 1) << "Ctrl+T opened no tab";
  ASSERT_TRUE(screen().key("ctrl+w"));
  ASSERT_EQ(wait_for_tabs(program, fixed).size(), fixed) << "Ctrl+W did not close the new tab";

  // Two new tabs; Ctrl+Tab from the last one wraps round to Home.
  ASSERT_TRUE(screen().key("ctrl+t"));
  ASSERT_EQ(wait_for_tabs(program, fixed + 1).size(), fixed + 1);
  ASSERT_TRUE(screen().key("ctrl+t"));
  ASSERT_EQ(wait_for_tabs(program, fixed + 2).size(), fixed + 2);
  ASSERT_TRUE(screen().key("ctrl+Tab"));
  ASSERT_TRUE(program.wait_for(
      [](const Element& e) { return e.role == "page tab" && e.name == "Home" && e.has_state("selected"); }, 10s))
      << "Ctrl+Tab from the last tab did not go to Home:\n"
      << describe(program.elements());
  snap("home-active");
  ASSERT_TRUE(screen().key("ctrl+w"));
  // Nothing may happen: wait as long as an exit or a close would take, then look.
  EXPECT_FALSE(program.wait_for_exit(3s)) << "Ctrl+W on Home ended the program:\n" << program.log();
  ASSERT_TRUE(program.running());
  EXPECT_FALSE(screen().shown_windows_of(program.pid()).empty()) << "Ctrl+W on Home closed the window";
  EXPECT_EQ(tabs_of(program.elements()).size(), fixed + 2) << "Ctrl+W on Home closed a tab";
  EXPECT_TRUE(program.wait_for(
      [](const Element& e) { return e.role == "page tab" && e.name == "Home" && e.has_state("selected"); }, 5s));
  snap("after-ctrl-w-on-home");
}

TEST_F(Tabs, TheContextMenuStaysOpenWhenTheRightButtonComesUp) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto home = program.wait_for("page tab", "Home", 30s);
  ASSERT_TRUE(home);
  ASSERT_TRUE(focus_main_window(program));
  ASSERT_TRUE(drawn(*home));

  // Held 0.12 s: the release is the end of the click that opened the menu, not a click outside.
  screen().click_held(home->box.center_x(), home->box.center_y(), 3, 120ms);
  ASSERT_TRUE(program.wait_for_menu_entry("New tab", 10s)) << "the right click opened no menu";
  std::this_thread::sleep_for(1s);
  auto entry = program.wait_for_menu_entry("New tab", 2s);
  snap("menu-after-release");
  ASSERT_TRUE(entry) << "the menu closed when the right button came up";
  ASSERT_TRUE(screen().key("Escape"));
  ASSERT_TRUE(poll_until([&] { return !program.wait_for_menu_entry("New tab", 200ms); }, 10s))
      << "Escape did not close the menu";
}

TEST_F(Tabs, PressingOnATabAndReleasingOnAMenuItemChoosesIt) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  auto home = program.wait_for("page tab", "Home", 30s);
  ASSERT_TRUE(home);
  ASSERT_TRUE(focus_main_window(program));
  ASSERT_TRUE(drawn(*home));
  const std::size_t before = tabs_of(program.elements()).size();

  // Press on the tab, move onto "New tab" with the button down, release there. The menu
  // opens where the press was, so the item's place is known only once it shows.
  screen().move_pointer(home->box.center_x(), home->box.center_y());
  std::this_thread::sleep_for(50ms);
  screen().button(3, true);
  auto item = program.wait_for_menu_entry("New tab", 10s);
  if (!item) screen().button(3, false);
  ASSERT_TRUE(item) << "a held right button opened no menu";
  for (int step = 1; step <= 10; ++step) {
    screen().move_pointer(home->box.center_x() + (item->box.center_x() - home->box.center_x()) * step / 10,
                          home->box.center_y() + (item->box.center_y() - home->box.center_y()) * step / 10);
    std::this_thread::sleep_for(30ms);
  }
  std::this_thread::sleep_for(100ms);
  screen().button(3, false);
  auto tabs = wait_for_tabs(program, before + 1);
  snap("after-drag-release");
  EXPECT_EQ(tabs.size(), before + 1) << "releasing the button on New tab opened no tab";
}

}  // namespace
}  // namespace tessaran::journeys
