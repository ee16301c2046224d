// The pieces of the start that need no running program: the event loop's retries
// and the web-engine check and dialog.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/run.h"
#include "app/runtime_check.h"
#include "platform/headless/headless_platform.h"

namespace tessaran::app {
namespace {

using std::chrono::milliseconds;

// One row of the table: the creator fails the given number of times and then hands over a
// platform. No pause follows the final attempt, so expected_pauses is one entry shorter than
// expected_calls.
struct Attempts {
  int failures_before_success;  // -1: never succeeds
  std::string error;
  std::vector<milliseconds> expected_pauses;
  int expected_calls;
};

TEST(EventLoopRetries, PausesGrowAndTheFifthFailureIsThePanicText) {
  const std::vector<Attempts> cases = {
      {0, "unused", {}, 1},
      {2, "Cannot open display", {milliseconds(20), milliseconds(40)}, 3},
      {-1, "Cannot open display :9", {milliseconds(20), milliseconds(40), milliseconds(60), milliseconds(80)}, 5},
      {-1, "", {milliseconds(20), milliseconds(40), milliseconds(60), milliseconds(80)}, 5},
  };
  for (const auto& c : cases) {
    int calls = 0;
    // The pause callback records here instead of sleeping, so the test takes no real time and can
    // compare the exact steps, 20, 40, 60 and 80 ms.
    std::vector<milliseconds> pauses;
    auto created = create_event_loop_with_retries(
        [&]() -> Result<std::unique_ptr<platform::Platform>> {
          ++calls;
          // calls already counts the current attempt: with 2 failures, calls 1 and 2 fail and call
          // 3 succeeds because 3 > 2.
          if (c.failures_before_success >= 0 && calls > c.failures_before_success) {
            return std::unique_ptr<platform::Platform>(std::make_unique<platform::headless::HeadlessPlatform>());
          }
          return fail(c.error);
        },
        [&](milliseconds pause) { pauses.push_back(pause); });
    EXPECT_EQ(calls, c.expected_calls) << c.error;
    EXPECT_EQ(pauses, c.expected_pauses) << c.error;
    if (c.failures_before_success >= 0) {
      EXPECT_TRUE(created);
      // A created platform carries no error, so the text check below is only for rows that never
      // succeed.
      continue;
    }
    ASSERT_FALSE(created);
    // An empty error is replaced by fixed words, so the message still says something after the
    // colon.
    const std::string last = c.error.empty() ? "no error code" : c.error;
    EXPECT_EQ(created.error(), "gtk: opening the display for the event loop failed after 5 attempts: " + last +
                                   " (Tessaran local patch, Sentry TESSARAN-DESKTOP-1)");
  }
}

// The marker may stand anywhere in the text, but it has to be complete and in the same letter
// case.
TEST(WebviewRuntimeCheck, OnlyTheExactMarkerCounts) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Could not find the webview runtime", true},
      {"setup: Could not find the webview runtime (libwebkit2gtk missing)", true},
      {"could not find the webview runtime", false},
      {"Could not find the webview", false},
      {"failed to initialize plugin `dialog`: no display", false},
      {"", false},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(check_webview_runtime(text), expected) << text;
}

TEST(WebviewRuntimeCheck, TheDialogUsesTheBuiltInLinuxTexts) {
  auto dialog = runtime_missing_dialog();
  EXPECT_EQ(dialog.title, "WebKitGTK is required");
  EXPECT_EQ(dialog.body,
            "Tessaran Desktop needs the WebKitGTK web engine to display its windows. Install "
            "WebKitGTK with your "
            "system's package manager, then open the app again.");
  EXPECT_EQ(dialog.kind, platform::MessageKind::Error);
  EXPECT_EQ(dialog.buttons, platform::MessageButtons::Ok);
  // An unset parent means the dialog is not attached to any of the app's windows.
  EXPECT_FALSE(dialog.parent_label);
}

}  // namespace
}  // namespace tessaran::app
