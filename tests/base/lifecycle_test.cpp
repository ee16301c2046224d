/*
 * Pins down three pieces of process-wide state: the current phase, the run id and the start time.
 * The phase can be set outright or for the length of a scope, and its names are fixed strings. The
 * run id and the start time must give the same value however often they are read, and the run id
 * from whichever thread.
 */
#include "base/lifecycle.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace tessaran::app {
namespace {

TEST(AppPhase, NamesOfAllSixteenPhases) {
  const std::vector<std::string> expected = {"starting",
                                             "register-webview-capabilities",
                                             "load-download-settings",
                                             "create-main-window",
                                             "setup-native-shell",
                                             "start-sync-engine",
                                             "register-deep-links",
                                             "read-launch-arguments",
                                             "show-main-window",
                                             "setup-finished",
                                             "window-event:close-requested",
                                             "window-event:focused",
                                             "window-event:resized",
                                             "sync-menu-update",
                                             "native-menu-popup",
                                             "exiting"};
  ASSERT_EQ(expected.size(), kAppPhaseCount);
  // Both overloads are checked, by number and by enum value, so the enum's order must match the
  // list above.
  for (std::uint8_t n = 0; n < kAppPhaseCount; ++n) {
    SCOPED_TRACE(n);
    EXPECT_EQ(app_phase_name(n), expected[n]);
    EXPECT_EQ(app_phase_name(static_cast<AppPhase>(n)), expected[n]);
  }
  // With 16 phases the valid numbers are 0 to 15, so 16 is the first one past the end.
  EXPECT_EQ(app_phase_name(std::uint8_t{16}), "unknown");
}

TEST(AppPhase, StartsAsStartingAndTemporaryPhasesPutTheOldOneBack) {
  // This holds only while no earlier test in the process has left another phase set, which is why
  // the last line puts Starting back.
  EXPECT_EQ(current_app_phase(), AppPhase::Starting);
  set_app_phase(AppPhase::SetupFinished);
  {
    ScopedAppPhase popup(AppPhase::NativeMenuPopup);
    EXPECT_EQ(app_phase_name(current_app_phase()), "native-menu-popup");
    {
      // Scopes nest like a stack: each one puts back the phase it found, here NativeMenuPopup and
      // not SetupFinished.
      ScopedAppPhase close(AppPhase::WindowEventCloseRequested);
      EXPECT_EQ(current_app_phase(), AppPhase::WindowEventCloseRequested);
    }
    EXPECT_EQ(current_app_phase(), AppPhase::NativeMenuPopup);
  }
  EXPECT_EQ(current_app_phase(), AppPhase::SetupFinished);
  set_app_phase(AppPhase::Starting);
}

TEST(RunId, OneVersionFourUuidForEveryThread) {
  std::vector<std::string> seen(8);
  std::vector<std::thread> threads;
  // The vector has its full size before the threads start and each thread writes only its own
  // element, so no lock is needed; join makes the results visible here.
  for (std::size_t i = 0; i < seen.size(); ++i) threads.emplace_back([&, i] { seen[i] = run_id(); });
  for (auto& thread : threads) thread.join();
  // The fixed 4 is the UUID version, and [89ab] holds the variant bits.
  static const std::regex shape("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_TRUE(std::regex_match(run_id(), shape)) << run_id();
  for (const auto& id : seen) EXPECT_EQ(id, run_id());
}

TEST(ProcessStart, FixedByTheFirstRead) {
  const auto first = process_start_instant();
  std::this_thread::yield();
  EXPECT_EQ(process_start_instant(), first);
  EXPECT_LE(first, std::chrono::steady_clock::now());
}

}  // namespace
}  // namespace tessaran::app
