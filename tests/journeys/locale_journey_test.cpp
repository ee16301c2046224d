// Switching the language in the product page's own picker to German: the program's
// native menu and its tray follow without a restart.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "tray.h"
#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;
using ::testing::Contains;
using ::testing::HasSubstr;

class Locale : public WorldJourney {};

TEST_F(Locale, GermanInThePageSwitchesTheNativeMenuAndTheTray) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));

  std::vector<std::string> tray;
  ASSERT_TRUE(poll_until(
      [&] {
        tray = tray_menu_labels(desktop(), program.pid());
        return std::find(tray.begin(), tray.end(), "Sync — No folders yet") != tray.end();
      },
      30s))
      << "the tray menu has no Sync status line: " << ::testing::PrintToString(tray);
  EXPECT_THAT(tray, Contains("Open Tessaran"));

  // The page's language picker, as a user picks from it.
  auto picker = program.wait_for("combo box", "Language", 30s);
  ASSERT_TRUE(picker) << "the page shows no language picker:\n" << describe(program.elements());
  ASSERT_TRUE(focus_main_window(program));
  press(*picker);
  ASSERT_TRUE(program.wait_for_menu_entry("de_DE", 10s)) << "the picker did not open:\n"
                                                         << describe(program.elements());
  // Its list shows over the picker; the keyboard picks the entry.
  ASSERT_TRUE(screen().key("Escape"));
  ASSERT_TRUE(screen().type("d"));
  ASSERT_TRUE(wait_for_page(
      "home",
      [](const nlohmann::json& r) {
        return r.value("shows", nlohmann::json::object())
                   .value("locale_requested", nlohmann::json::object())
                   .value("locale", "") == "de_DE";
      },
      30s))
      << "the page never asked for German";

  // The tray's status line and items in German.
  EXPECT_TRUE(poll_until(
      [&] {
        tray = tray_menu_labels(desktop(), program.pid());
        return std::find(tray.begin(), tray.end(), "Synchronisierung – Noch keine Ordner") != tray.end();
      },
      30s))
      << "the tray did not switch to German: " << ::testing::PrintToString(tray);
  EXPECT_THAT(tray, Contains("Tessaran öffnen"));

  // The native menu behind the top bar's Menu button.
  ASSERT_TRUE(focus_main_window(program));
  auto menu = program.wait_for([](const Element& e) { return e.role == "push button" && e.name == "Menü"; }, 30s);
  if (!menu) menu = program.wait_for("push button", "Menu", 10s);
  ASSERT_TRUE(menu) << "no menu button:\n" << describe(program.elements());
  press(*menu);
  EXPECT_TRUE(program.wait_for_menu_entry("Datei", 30s)) << "the native menu is not in German:\n"
                                                         << describe(program.elements());
  EXPECT_TRUE(program.wait_for_menu_entry("Hilfe", 30s));
  snap("german-menu");
  screen().key("Escape");
}

}  // namespace
}  // namespace tessaran::journeys
