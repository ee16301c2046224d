// Preferences as a new user first meets it: opened in a fresh home with nothing touched,
// it shows no error.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "world_journey.h"

namespace tessaran::journeys {
namespace {

using namespace std::chrono_literals;

class Preferences : public WorldJourney {};

bool shows_text(const Element& e, const std::string& text) {
  return e.name.find(text) != std::string::npos || e.text.find(text) != std::string::npos;
}

TEST_F(Preferences, OpenedInAFreshHomeItShowsNoError) {
  if (!start_world()) return;
  Program& program = start_program_in_world();
  ASSERT_TRUE(sign_in(program));
  ASSERT_TRUE(focus_main_window(program));
  ASSERT_TRUE(screen().key("ctrl+comma"));
  ASSERT_TRUE(program.wait_for([](const Element& e) { return shows_text(e, "Download folder"); }, 30s))
      << "Preferences shows no download folder:\n"
      << describe(program.elements());
  // The folder the desktop names is shown once the pane has read it.
  const std::string downloads = desktop().downloads_dir().string();
  EXPECT_TRUE(program.wait_for([&](const Element& e) { return shows_text(e, downloads); }, 20s))
      << "Preferences does not show the download folder " << downloads << ":\n"
      << describe(program.elements());
  // Every read of the pane has answered by now; give a late failure as long again.
  std::this_thread::sleep_for(2s);
  const auto shown = program.elements();
  snap("preferences-fresh-home");
  for (const auto& e : shown) {
    EXPECT_FALSE(shows_text(e, "Could not") || shows_text(e, "could not") || e.role == "alert")
        << "a fresh Preferences shows an error: " << e.role << " \"" << e.name << "\" " << e.text << "\n"
        << program.log();
  }
}

}  // namespace
}  // namespace tessaran::journeys
