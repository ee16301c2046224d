// Signing out in the product page and signing in again: the sign-in screen comes back,
// the second sign-in works without a restart, and the tabs of the session come back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

std::size_t tab_count(const std::vector<Element>& shown) {
  return static_cast<std::size_t>(
      std::count_if(shown.begin(), shown.end(), [](const Element& e) { return e.role == "page tab"; }));
}

class SignOut : public WorldJourney {};

TEST_F(SignOut, SigningInAgainBringsTheTabsBack) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  ASSERT_TRUE(program.wait_for("page tab", "Home", 30s));
  const std::size_t fixed = tab_count(program.elements());
  ASSERT_TRUE(focus_main_window(program));
  ASSERT_TRUE(screen().key("ctrl+t"));
  ASSERT_TRUE(poll_until([&] { return tab_count(program.elements()) == fixed + 1; }, 30s)) << "Ctrl+T opened no tab";

  // Back on Home, the product page's own Sign out.
  auto home = program.wait_for("page tab", "Home", 10s);
  ASSERT_TRUE(home);
  press(*home);
  auto sign_out = program.wait_for("push button", "Sign out", 30s);
  ASSERT_TRUE(sign_out) << "the home page shows no Sign out";
  press(*sign_out);
  ASSERT_TRUE(program.wait_for("push button", "Log in with browser", 60s))
      << "the sign-in screen did not come back after signing out";
  EXPECT_TRUE(program.gone("page tab", "Home", 10s)) << "the tabs stayed shown after signing out";
  snap("signed-out");

  ASSERT_TRUE(sign_in(program, /*first_of_profile=*/false)) << "signing in again without a restart failed";
  EXPECT_TRUE(poll_until([&] { return tab_count(program.elements()) == fixed + 1; }, 30s))
      << "the tabs did not come back: " << describe(program.elements());
  snap("signed-in-again");
}

}  // namespace
}  // namespace tessaran::journeys
