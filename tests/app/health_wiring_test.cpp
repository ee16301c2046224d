// The health watchers and commands as the whole program wires them, on the headless desktop.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>

#include "base/clock.h"
#include "base/lifecycle.h"
#include "health/blank_tab.h"
#include "health/watchers.h"
#include "product_api/api_client.h"
#include "program_fixture.h"

namespace tessaran::app {
namespace {

using testing_support::HeadlessPlatform;
using testing_support::Program;

// Goes through the breadcrumbs of the process hub's scope and stops at the first "session" one
// whose message begins with the prefix. A crumb without a message is passed over, since the
// message is tested before it is read.
bool has_session_crumb(std::string_view prefix) {
  for (const auto& crumb : report::process_hub().scope().breadcrumbs) {
    if (crumb.category == "session" && crumb.message && crumb.message->starts_with(prefix)) return true;
  }
  return false;
}

TEST(HealthWiring, AFocusOfTheShellWindowAsksForATabCheckAndStartsOneSessionRecheck) {
  Program program;
  // This time is kept outside the run, so it is zeroed here and again at the end: neither an
  // earlier test's claim nor this one's carries over.
  health::last_session_recheck_unix_secs().store(0);
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    // Whatever fails below, the run ends.
    struct ExitAtEnd {
      framework::App& app;
      // A failed ASSERT returns from the lambda at once, which would skip a plain exit call at its
      // end; the destructor runs on that path too.
      ~ExitAtEnd() { app.exit(0); }
    } exit_at_end{app};
    // Setup seeded the heartbeat before anything else.
    EXPECT_GT(main_thread_beat().load(), 0);
    ASSERT_TRUE(desktop.call("main", "plugin:event|listen", {{"event", health::kTabHealthCheckEvent}}).ok);
    platform::WindowEvent focus;
    focus.kind = platform::WindowEvent::Kind::Focused;
    focus.focused = true;
    // The claim carries the second it was made in, which may be before the second read after.
    const std::int64_t before = unix_now_secs();
    // Each focus must deliver its own tab check, hence two events below.
    desktop.fire_window_event("main", focus);
    desktop.fire_window_event("main", focus);
    const auto events = desktop.delivered_events("main", std::string(health::kTabHealthCheckEvent));
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0]["payload"], framework::Json({{"reason", "window-focused"}}));
    const std::int64_t claimed = health::last_session_recheck_unix_secs().load();
    EXPECT_GE(claimed, before);
    EXPECT_LE(claimed, unix_now_secs());
    // The crumb is waited for, as it may come after the claim. The prefix stops at the colon, so
    // the test holds whatever outcome follows it.
    EXPECT_TRUE(desktop.wait_until([] { return has_session_crumb("recheck window-focused: "); }));
  }));
  EXPECT_EQ(code, 0);
  health::last_session_recheck_unix_secs().store(0);
}

TEST(HealthWiring, OnlyTheShellWindowMayReportABlankTab) {
  Program program;
  health::reset_blank_tab_counters_for_test();
  int code = run_app(program.options({}, [&](framework::App& app, HeadlessPlatform& desktop) {
    platform::ChildWebviewSpec tab;
    tab.webview.label = "home";
    tab.webview.url = product_api::product_home_url();
    tab.bounds = {0, 0, 100, 100};
    ASSERT_TRUE(app.add_child_webview("main", tab));
    struct ExitAtEnd {
      framework::App& app;
      ~ExitAtEnd() { app.exit(0); }
    } exit_at_end{app};
    const framework::Json args{{"shape", "no-answer"}, {"diagnostics", "{}"}};
    // Both calls send the same arguments, so only the calling webview's label can explain the
    // different answers.
    EXPECT_FALSE(desktop.call("home", "report_blank_tab", args).ok);
    auto answer = desktop.call("main", "report_blank_tab", args);
    EXPECT_TRUE(answer.ok) << answer.json_text;
    EXPECT_EQ(answer.json_text, "null");
  }));
  EXPECT_EQ(code, 0);
  health::reset_blank_tab_counters_for_test();
}

}  // namespace
}  // namespace tessaran::app
