#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "health_harness.h"

namespace tessaran::health::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::string crumb_other(const std::string& name) {
  return "crumb:WebView2 reported a non-renderer process failure for home (" + name + "); no recovery needed";
}

TEST(Classification, EveryKindTakesItsRoute) {
  struct Row {
    std::optional<ProcessFailedArgs> args;
    std::vector<std::string> trace;
    bool ok = true;
  };
  const std::vector<Row> rows = {
      {ProcessFailedArgs{0}, {"report:webview.browser-process-exited", "flush:2000", "restart"}},
      {ProcessFailedArgs{1}, {"report:webview.terminated", tab_event("home", false)}},
      {ProcessFailedArgs{2}, {"report:webview.unresponsive"}},
      {ProcessFailedArgs{3}, {"report:webview.terminated", tab_event("home", false)}},
      {ProcessFailedArgs{4}, {crumb_other("UtilityProcessExited")}},
      {ProcessFailedArgs{5}, {crumb_other("SandboxHelperProcessExited")}},
      {ProcessFailedArgs{6}, {crumb_other("GpuProcessExited")}},
      {ProcessFailedArgs{7}, {crumb_other("PpapiPluginProcessExited")}},
      {ProcessFailedArgs{8}, {crumb_other("PpapiBrokerProcessExited")}},
      {ProcessFailedArgs{9}, {crumb_other("UnknownProcessExited")}},
      {ProcessFailedArgs{12}, {crumb_other("UnrecognizedKind")}},
      {std::nullopt, {}},
      {ProcessFailedArgs{fail("0x80004005")}, {}, false},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    Harness h;
    auto result = classify_webview_process_failure(h.context("home"), rows[i].args);
    EXPECT_EQ(result.has_value(), rows[i].ok);
    if (!rows[i].ok) {
      EXPECT_EQ(result.error(), "0x80004005");
      EXPECT_THAT(h.log.messages(), IsEmpty());
    }
    EXPECT_EQ(h.take(), rows[i].trace);
  }
}

TEST(Classification, RendererExitForgetsTheStreakThenRecoversWithTheKindName) {
  Harness h;
  h.unresponsive("home");
  h.clock.advance(5s);
  h.fail_at("home", kFrameRenderProcessExited);
  EXPECT_THAT(h.lines_starting("Product webview terminated [detail=the WebView2 process failed "
                               "(FrameRenderProcessExited) visibility=visible "),
              ::testing::SizeIs(1));
  h.take();
  h.clock.advance(5s);
  h.unresponsive("home");
  // A new streak: the first notice's check with the full diagnostics.
  auto lines = h.lines_starting("Webview renderer stopped answering");
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_THAT(lines[1], ::testing::HasSubstr("notice_count=1 seconds_since_last_notice=first"));
  EXPECT_THAT(lines[1], ::testing::HasSubstr("cooling_down=false"));
}

TEST(Classification, BrowserExitActsOnceAndFollowsTheUptimeRule) {
  for (int uptime : {59, 60}) {
    SCOPED_TRACE(uptime);
    Harness h;
    h.state().process_start = h.clock.now_steady() - std::chrono::seconds(uptime);
    h.answers.push_back(true);
    h.fail_at("home", kBrowserProcessExited);
    h.fail_at("main", kBrowserProcessExited);
    h.run_threads();
    if (uptime == 59) {
      EXPECT_THAT(h.take(), ElementsAre("report:webview.browser-process-exited", "ask", "flush:2000", "restart"));
    } else {
      EXPECT_THAT(h.take(), ElementsAre("report:webview.browser-process-exited", "flush:2000", "restart"));
    }
    auto lines = h.lines_starting("The shared WebView2 browser process exited");
    ASSERT_EQ(lines.size(), 1U);
    EXPECT_EQ(lines[0], "The shared WebView2 browser process exited [restartable=" +
                            std::string(uptime == 60 ? "true" : "false") +
                            " webview.live_count=8 process.uptime_seconds=" + std::to_string(uptime) +
                            " system_memory.snapshot=available system_memory.total_mb=16384 "
                            "system_memory.available_mb=4608 system_memory.available_percent=28]");
  }
}

TEST(Classification, TerminationReasonsMapToRendererExitsUnlessTheShellEndedTheProcess) {
  Harness h;
  using R = platform::ProcessTerminationReason;
  for (R reason : {R::Crashed, R::ExceededMemory, R::TerminatedByApi, R::Other}) {
    h.clock.advance(100s);
    on_web_process_terminated(h.context("tools"), reason);
  }
  EXPECT_EQ(h.lines_starting("Product webview terminated [detail=the WebView2 process failed "
                             "(RenderProcessExited)")
                .size(),
            3U);
  h.take();
  {
    std::lock_guard lock(h.state().terminated_mutex);
    h.state().terminated_by_shell.insert("explore");
  }
  on_web_process_terminated(h.context("explore"), R::TerminatedByApi);
  EXPECT_THAT(h.take(), IsEmpty());
}

// ---- recovery

TEST(Recovery, OneTabWithinItsBudgetThenSpentThenAvailableAgain) {
  Harness h;
  std::vector<std::vector<std::string>> seen;
  auto at = [&](std::chrono::milliseconds when) {
    h.clock.advance(when);
    h.fail_at("home");
    seen.push_back(h.take());
  };
  at(0ms);
  at(500ms);  // a repeat
  at(99'500ms);
  at(100s);
  at(100s);  // 300 s: the fourth in the window
  at(10s);   // 310 s
  at(591s);  // 901 s: only 310 s is in the window
  const auto terminated = std::vector<std::string>{"report:webview.terminated", tab_event("home", false)};
  EXPECT_EQ(seen[0], terminated);
  EXPECT_THAT(seen[1], ElementsAre("crumb:home reported the same renderer failure again; ignoring the repeat"));
  EXPECT_EQ(seen[2], terminated);
  EXPECT_EQ(seen[3], terminated);
  EXPECT_THAT(seen[4], ElementsAre("report:webview.recovery-budget-spent", tab_event("home", true)));
  EXPECT_THAT(seen[5], ElementsAre("crumb:home failed again after the shell gave up on reloading it"));
  EXPECT_EQ(seen[6], terminated);

  auto spent = h.lines_starting("Stopped reloading a webview that keeps failing");
  ASSERT_EQ(spent.size(), 1U);
  EXPECT_THAT(spent[0],
              ::testing::StartsWith(
                  "Stopped reloading a webview that keeps failing [detail=the WebView2 process failed "
                  "(RenderProcessExited) visibility=visible view=home failures_in_window=4 budget=3 "
                  "window_seconds=600 webview.age_seconds=300 webview.failure_count=4 "
                  "webview.live_count=8 process.uptime_seconds=400 webview.url=https://app.tessaran.test/start "));
  EXPECT_THAT(spent[0], ::testing::EndsWith(" system_memory.snapshot=available system_memory.total_mb=16384 "
                                            "system_memory.available_mb=4608 system_memory.available_percent=28]"));
  std::lock_guard lock(h.state().ledger_mutex);
  EXPECT_EQ(h.state().ledger.failures["home"].failure_times.size(), 2U);
  EXPECT_FALSE(h.state().ledger.failures["home"].budget_spent);
}

TEST(Recovery, FourTabsWithinTwentySecondsOpenTheCircuitButFourInOneSecondDoNot) {
  {
    Harness h;
    for (const char* tab : {"home", "tools", "explore", "library"}) {
      h.fail_at(tab);
      h.clock.advance(5s);
    }
    EXPECT_THAT(h.take(),
                ElementsAre("report:webview.terminated", tab_event("home", false), "report:webview.terminated",
                            tab_event("tools", false), "report:webview.terminated", tab_event("explore", false),
                            "report:webview.renderer-failure-storm", "flush:2000", "restart"));
    EXPECT_THAT(h.lines_starting("Renderer failure circuit opened"),
                ElementsAre("Renderer failure circuit opened [view=library incidents=4 window_seconds=30 "
                            "detail=the WebView2 process failed (RenderProcessExited) restartable=true "
                            "process.uptime_seconds=115]"));
    // Open for good: any later failure only leaves a breadcrumb, and the overlay is still hidden first.
    h.clock.advance(100s);
    h.fail_at("desktop-overlay");
    EXPECT_THAT(h.take(), ElementsAre("crumb:desktop-overlay failed again after the shell gave up on reloading it"));
    EXPECT_FALSE(h.desktop.webview("desktop-overlay")->visible);
  }
  {
    Harness h;
    for (const char* tab : {"home", "tools", "explore", "library"}) {
      h.fail_at(tab);
      h.clock.advance(200ms);
    }
    auto trace = h.take();
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "report:webview.terminated"), 4);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), "report:webview.renderer-failure-storm"), 0);
  }
}

TEST(Recovery, TheMainWindowsFourthFailureOpensTheCircuitOnce) {
  Harness h;
  for (int i = 0; i < 4; ++i) {
    h.fail_at("main");
    h.clock.advance(100s);
  }
  h.fail_at("main");
  EXPECT_THAT(h.take(),
              ElementsAre("report:webview.terminated", "reload:main", "report:webview.terminated", "reload:main",
                          "report:webview.terminated", "reload:main", "report:webview.recovery-budget-spent",
                          "report:webview.renderer-failure-storm", "flush:2000", "restart",
                          "crumb:main failed again after the shell gave up on reloading it"));
  EXPECT_THAT(h.lines_starting("Renderer failure circuit opened"),
              ElementsAre(::testing::StartsWith("Renderer failure circuit opened [view=main incidents=4 "
                                                "window_seconds=30 ")));
}

TEST(Recovery, AYoungProcessAsksOnceEvenWhenTheCircuitAndABrowserExitBothFire) {
  Harness h;
  h.state().process_start = h.clock.now_steady();
  for (const char* tab : {"home", "tools", "explore", "library"}) {
    h.fail_at(tab);
    h.clock.advance(2s);
  }
  h.fail_at("main", kBrowserProcessExited);
  EXPECT_EQ(h.threads.size(), 1U);  // one prompt
  h.answers.push_back(false);
  h.run_threads();
  auto trace = h.take();
  EXPECT_EQ(std::count(trace.begin(), trace.end(), "ask"), 1);
  EXPECT_THAT(std::vector<std::string>(trace.end() - 3, trace.end()), ElementsAre("ask", "flush:2000", "exit:0"));
  EXPECT_NE(std::find(trace.begin(), trace.end(),
                      "crumb:restart prompt: a restart was already decided in this run; nothing more"),
            trace.end());
}

TEST(Recovery, ShellWebviewsReloadOrAreAlreadyGone) {
  Harness h;
  h.fail_at("desktop-overlay");
  EXPECT_THAT(h.take(), ElementsAre("report:webview.terminated", "reload:desktop-overlay"));
  EXPECT_FALSE(h.desktop.webview("desktop-overlay")->visible);

  ASSERT_TRUE(h.app->get_webview("preferences")->close());
  h.fail_at("preferences");
  EXPECT_THAT(h.take(), ElementsAre("report:webview.terminated"));
  EXPECT_THAT(h.lines_starting("recover_terminated_webview: webview preferences is already gone"),
              ::testing::SizeIs(1));
  // Four fields, no URL, for a webview that is gone.
  EXPECT_THAT(h.lines_starting("Shell webview terminated [detail=the WebView2 process failed (RenderProcessExited) "
                               "visibility=unknown visibility view=preferences webview.age_seconds=0 "
                               "webview.failure_count=1 webview.live_count=7 process.uptime_seconds=100 "
                               "system_memory.snapshot=available"),
              ::testing::SizeIs(1));

  h.reload_error = "the engine refused";
  h.clock.advance(10s);
  h.fail_at("main");
  EXPECT_THAT(h.take(), ElementsAre("report:webview.terminated", "reload:main", "report:webview.recovery"));
}

TEST(Recovery, AnUnreachableShellWindowRestoresTheTabInPlace) {
  Harness h;
  h.emit_error = "the shell window is gone";
  h.fail_at("projects");
  EXPECT_THAT(h.take(), ElementsAre("report:webview.terminated", tab_event("projects", false), "restore:projects"));
  EXPECT_THAT(h.lines_starting("recover_terminated_webview: shell unreachable, reloading tab projects in place"),
              ::testing::SizeIs(1));
}

// ---- responsiveness

TEST(Responsiveness, ChecksThinOutAndRecoveryWaitsForGraceAndCooldown) {
  Harness h;
  h.unresponsive("tools");  // 0 s
  h.clock.advance(5s);
  h.unresponsive("tools");  // 5 s
  h.clock.advance(7s);
  h.unresponsive("tools");  // 12 s: recovery
  h.clock.advance(8s);
  h.unresponsive("tools");  // 20 s
  auto checks = h.lines_starting("Webview renderer stopped answering");
  ASSERT_EQ(checks.size(), 3U);
  EXPECT_THAT(checks[0],
              ::testing::StartsWith(
                  "Webview renderer stopped answering [view=tools visibility=visible episode_seconds=0 "
                  "streak_seconds=0 notice_count=1 seconds_since_last_notice=first "
                  "notices_before_recovery=2 grace_seconds=10 cooling_down=false "
                  "seconds_until_recovery_allowed=0 webview.age_seconds=0 webview.failure_count=0 "
                  "webview.live_count=8 process.uptime_seconds=100 webview.url=https://app.tessaran.test/start "));
  EXPECT_EQ(checks[1],
            "Webview renderer stopped answering [view=tools visibility=visible episode_seconds=5 streak_seconds=5 "
            "notice_count=2 seconds_since_last_notice=5 notices_before_recovery=2 grace_seconds=10 "
            "cooling_down=false seconds_until_recovery_allowed=0 webview.live_count=8]");
  EXPECT_EQ(checks[2],
            "Webview renderer stopped answering [view=tools visibility=visible episode_seconds=8 streak_seconds=20 "
            "notice_count=4 seconds_since_last_notice=8 notices_before_recovery=2 grace_seconds=10 "
            "cooling_down=true seconds_until_recovery_allowed=52 webview.live_count=8]");
  EXPECT_THAT(h.lines_starting("Product webview terminated [detail=the renderer stayed unresponsive for 12s across 3 "
                               "notices (3 in this streak, RenderProcessUnresponsive) visibility=visible"),
              ::testing::SizeIs(1));
}

TEST(Responsiveness, FortyQuickNoticesCheckOnPowersOfTwoAndNeverRecover) {
  Harness h;
  for (int i = 0; i < 40; ++i) {
    h.unresponsive("home");
    h.clock.advance(200ms);
  }
  std::vector<std::string> counts;
  for (const auto& line : h.lines_starting("Webview renderer stopped answering")) {
    auto at = line.find("notice_count=");
    counts.push_back(line.substr(at + 13, line.find(' ', at) - at - 13));
  }
  EXPECT_THAT(counts, ElementsAre("1", "2", "4", "8", "16", "32"));
  EXPECT_THAT(h.lines_starting("Product webview terminated"), IsEmpty());
}

TEST(Responsiveness, AGapOfSixtySecondsContinuesTheStreakAndSixtyOneStartsANewOne) {
  for (int gap : {60, 61}) {
    SCOPED_TRACE(gap);
    Harness h;
    h.unresponsive("home");
    h.clock.advance(std::chrono::seconds(gap));
    h.unresponsive("home");
    auto checks = h.lines_starting("Webview renderer stopped answering");
    if (gap == 60) {
      // The second notice continues the streak and, 60 s into the episode, recovers instead of checking.
      EXPECT_EQ(checks.size(), 1U);
      EXPECT_THAT(h.lines_starting("Product webview terminated [detail=the renderer stayed unresponsive for 60s "
                                   "across 2 notices (2 in this streak, RenderProcessUnresponsive)"),
                  ::testing::SizeIs(1));
    } else {
      ASSERT_EQ(checks.size(), 2U);
      EXPECT_THAT(checks[1], ::testing::HasSubstr("notice_count=1 seconds_since_last_notice=first"));
      EXPECT_THAT(checks[1], ::testing::HasSubstr("webview.age_seconds="));
    }
  }
}

TEST(Responsiveness, AfterARecoveryTheNextWaitsSixtySeconds) {
  Harness h;
  h.unresponsive("main");
  h.clock.advance(10s);
  h.unresponsive("main");  // recovery 1 at 10 s
  for (int i = 0; i < 11; ++i) {
    h.clock.advance(5s);
    h.unresponsive("main");  // 15 .. 65 s: cooling down
  }
  EXPECT_EQ(h.lines_starting("Shell webview terminated").size(), 1U);
  h.clock.advance(5s);
  h.unresponsive("main");  // 70 s: 60 s after the recovery
  EXPECT_EQ(h.lines_starting("Shell webview terminated").size(), 2U);
}

TEST(Responsiveness, AHungShellWebviewIsEndedThenReloadedAndCountedOnce) {
  Harness h;
  start_webview_process_watcher(*h.app, "preferences");
  h.desktop.run_until_idle();
  h.desktop.fire_responsiveness_changed("preferences", platform::Responsiveness::NotAnswering);
  h.clock.advance(12s);
  h.desktop.fire_responsiveness_changed("preferences", platform::Responsiveness::NotAnswering);
  h.desktop.run_until_idle();  // the ended process reports itself
  EXPECT_EQ(h.desktop.operation_count(platform::headless::Op::WebviewTerminateWebProcess), 1U);
  EXPECT_THAT(h.take(), ElementsAre("report:webview.unresponsive", "report:webview.terminated", "reload:preferences"));
  std::lock_guard lock(h.state().ledger_mutex);
  EXPECT_EQ(h.state().ledger.failures["preferences"].failure_count, 1U);
}

// Two short stalls with an answer between are two episodes, not one long hang, and so are
// two around a stall of the program itself: only a stall that lasts past the grace without
// either ends the renderer.
TEST(Responsiveness, AnAnswerOrTheProgramsOwnStallBetweenStallsStartsTheEpisodeAgain) {
  for (const auto between : {platform::Responsiveness::Answering, platform::Responsiveness::ProgramLate}) {
    SCOPED_TRACE(static_cast<int>(between));
    Harness h;
    start_webview_process_watcher(*h.app, "main");
    h.desktop.run_until_idle();
    const auto stall = [&](bool ended_after) {
      h.desktop.fire_responsiveness_changed("main", platform::Responsiveness::NotAnswering);
      h.desktop.run_until_idle();
      if (ended_after) {
        h.desktop.fire_responsiveness_changed("main", between);
        h.desktop.run_until_idle();
      }
    };
    stall(true);  // 0 s
    h.clock.advance(46s);
    stall(true);  // 46 s, in the same streak: no hang of 46 s
    EXPECT_THAT(h.lines_starting("Shell webview terminated"), ::testing::IsEmpty());
    h.clock.advance(5s);
    stall(false);  // 51 s: a stall that nothing ends begins the episode
    h.clock.advance(5s);
    stall(false);  // 56 s
    EXPECT_EQ(h.desktop.operation_count(platform::headless::Op::WebviewTerminateWebProcess), 0U);
    h.clock.advance(6s);
    stall(false);  // 62 s: 11 s without an answer
    const auto ended = h.lines_starting("Shell webview terminated");
    ASSERT_FALSE(ended.empty());
    EXPECT_THAT(ended[0],
                ::testing::HasSubstr("the renderer stayed unresponsive for 11s across 3 notices (5 in this streak"));
    EXPECT_EQ(h.desktop.operation_count(platform::headless::Op::WebviewTerminateWebProcess), 1U);
  }
}

// A webview closed right after its recovery and opened again under its label is still
// cooling down: closing it forgets neither its streak nor its cool-down.
TEST(Responsiveness, AWebviewOpenedAgainKeepsItsStreakAndCooldown) {
  Harness h;
  const auto open = [&] {
    h.add_child("preferences");
    start_webview_process_watcher(*h.app, "preferences");
    h.desktop.run_until_idle();
  };
  const auto stall = [&] {
    h.desktop.fire_responsiveness_changed("preferences", platform::Responsiveness::NotAnswering);
    h.desktop.run_until_idle();
  };
  ASSERT_TRUE(h.app->get_webview("preferences")->close());
  open();
  stall();  // 0 s
  h.clock.advance(12s);
  stall();  // 12 s: recovery
  ASSERT_EQ(h.lines_starting("Shell webview terminated").size(), 1U);
  ASSERT_TRUE(h.app->get_webview("preferences")->close());
  h.desktop.run_until_idle();
  h.clock.advance(1s);
  open();
  stall();  // 13 s, the same streak
  h.clock.advance(12s);
  stall();  // 25 s: 13 s after the recovery
  EXPECT_EQ(h.lines_starting("Shell webview terminated").size(), 1U);
  const auto checks = h.lines_starting("Webview renderer stopped answering [view=preferences");
  ASSERT_FALSE(checks.empty());
  EXPECT_THAT(checks.back(), ::testing::HasSubstr("notice_count=3 seconds_since_last_notice=1 "));
  EXPECT_THAT(checks.back(), ::testing::HasSubstr("cooling_down=true seconds_until_recovery_allowed=59"));
}

// ---- registry, diagnostics, memory

TEST(Registry, RefreshKeepsInstantsAndAClosedLabelStaysUntilTheNextRefresh) {
  Harness h(false);
  sync_watched_webview_labels(*h.app, {"main", "home"});
  h.clock.advance(30s);
  sync_watched_webview_labels(*h.app, {"main", "tab-new"});
  {
    std::lock_guard lock(h.state().watched_mutex);
    ASSERT_EQ(h.state().watched.size(), 2U);
    EXPECT_EQ(h.clock.now_steady() - h.state().watched.at("main"), std::chrono::nanoseconds(30s));
    EXPECT_EQ(h.state().watched.at("tab-new"), h.clock.now_steady());
  }
  EXPECT_EQ(webview_diagnostic_fields(*h.app, "home")[0].value, "unknown");

  platform::WindowSpec spec;
  spec.webview.label = "main";
  ASSERT_TRUE(h.app->create_window(spec));
  h.add_child("explore");
  start_webview_process_watcher(*h.app, "explore");
  h.desktop.run_until_idle();
  sync_watched_webview_labels(*h.app, h.app->webview_labels());
  h.unresponsive("explore");
  ASSERT_TRUE(h.app->get_webview("explore")->close());
  EXPECT_EQ(watched_webview_count(*h.app), 2U);  // until the next creation's refresh
  sync_watched_webview_labels(*h.app, h.app->webview_labels());
  EXPECT_EQ(watched_webview_count(*h.app), 1U);
}

TEST(Registry, UptimeRuleAndVisibility) {
  Harness h;
  h.state().process_start = h.clock.now_steady() - 59'999ms;
  EXPECT_FALSE(uptime_allows_restart(*h.app));
  h.clock.advance(1ms);
  EXPECT_TRUE(uptime_allows_restart(*h.app));
  ASSERT_TRUE(h.app->get_webview("home")->hide());
  EXPECT_EQ(webview_visibility(*h.app, "home"), WebviewVisibility::Hidden);
  EXPECT_EQ(webview_visibility(*h.app, "tools"), WebviewVisibility::Visible);
  h.desktop.fail_operation(platform::headless::Op::WebviewIsVisible, "no answer", 1);
  EXPECT_EQ(webview_visibility(*h.app, "tools"), WebviewVisibility::Undetermined);
  EXPECT_EQ(visibility_text(WebviewVisibility::Undetermined), "unknown visibility");
}

TEST(Diagnostics, LoggableUrls) {
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"https://ada:secret@app.tessaran.test:8443/p/a?token=1#frag", "https://app.tessaran.test:8443/p/a"},
      {"http://127.0.0.1/x?y", "http://127.0.0.1/x"},
      {"about:blank", "about:blank"},
      {"tessaran-shell://localhost/index.html?view=about#top", "tessaran-shell://localhost/index.html"},
      {"tessaran-shell://ada:pw@localhost:8080/a/b", "tessaran-shell://localhost:8080/a/b"},
      {"tessaran-local://localhost/index.html?x=1", "tessaran-local:"},
      {"file:///home/ada/secret.txt", "file:"},
      {"data:text/html,<p>hi", "data:"},
      {"not a url", "<unparseable>"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(loggable_webview_url(in), out) << in;
}

TEST(Diagnostics, FieldsOfAWebviewInOrder) {
  Harness h;
  h.clock.advance(42s);
  h.fail_at("home");
  auto fields = webview_diagnostic_fields(*h.app, "home");
  std::vector<std::string> rendered;
  for (const auto& f : fields) rendered.push_back(f.key + "=" + f.value);
  EXPECT_THAT(rendered, ElementsAre("webview.age_seconds=42", "webview.failure_count=1", "webview.live_count=8",
                                    "process.uptime_seconds=142", "webview.url=https://app.tessaran.test/start"));
  EXPECT_EQ(webview_diagnostic_fields(*h.app, "tools")[1].value, "0");
}

TEST(Diagnostics, MemorySnapshotCases) {
  auto render = [](const std::vector<LogField>& fields) {
    std::vector<std::string> out;
    for (const auto& f : fields) out.push_back(f.key + "=" + f.value);
    return out;
  };
  Harness h;
  EXPECT_THAT(render(system_memory_snapshot(*h.app)),
              ElementsAre("system_memory.snapshot=available", "system_memory.total_mb=16384",
                          "system_memory.available_mb=4608", "system_memory.available_percent=28"));
  h.desktop.set_memory({.total_bytes = 0, .available_bytes = 0});
  EXPECT_THAT(render(system_memory_snapshot(*h.app)), ElementsAre("system_memory.snapshot=unavailable"));
  h.desktop.set_memory({.total_bytes = 8ULL << 30, .available_bytes = 16ULL << 30});
  EXPECT_THAT(render(system_memory_snapshot(*h.app)).back(), "system_memory.available_percent=100");
  h.desktop.set_memory({.total_bytes = ~0ULL, .available_bytes = ~0ULL});
  EXPECT_THAT(render(system_memory_snapshot(*h.app)).back(), "system_memory.available_percent=1");
}

// ---- prompt

TEST(Prompt, AnswersAndFallbacks) {
  struct Row {
    std::optional<bool> answer;  // none: the dialog fails
    bool thread_starts;
    std::vector<std::string> trace;
  };
  const std::vector<Row> rows = {
      {true, true, {"ask", "flush:2000", "restart"}},
      {false, true, {"ask", "flush:2000", "exit:0"}},
      {std::nullopt, true, {"ask", "flush:2000", "end:0"}},
      {true, false, {"flush:2000", "exit:0"}},
  };
  for (const auto& row : rows) {
    Harness h;
    h.threads_start = row.thread_starts;
    if (row.answer) h.answers.push_back(*row.answer);
    spawn_runtime_lost_prompt(*h.app);
    h.run_threads();
    EXPECT_EQ(h.take(), row.trace);
    if (row.thread_starts) {
      ASSERT_EQ(h.asked.size(), 1U);
      const auto& spec = h.asked[0];
      EXPECT_EQ(spec.title, "Tessaran Desktop needs to restart");
      EXPECT_EQ(spec.body,
                "The system component that draws the app stopped running. Tessaran Desktop must restart to show "
                "anything again. Your open tabs are saved.");
      EXPECT_EQ(spec.ok_label, "Restart now");
      EXPECT_EQ(spec.cancel_label, "Quit");
      EXPECT_EQ(spec.kind, platform::MessageKind::Error);
      EXPECT_FALSE(spec.parent_label);
    }
  }
}

// ---- watcher

TEST(Watcher, TheGuardEndsAWindowlessMainOnlyForTheExactLabel) {
  {
    Harness h;
    start_webview_process_watcher(*h.app, "main");
    h.run_threads();  // the attach step never ran
    EXPECT_THAT(h.take(), ElementsAre("report:webview.missing", "flush:2000", "end:1"));
    EXPECT_THAT(h.lines_starting("The main window never got a WebView2"),
                ElementsAre("The main window never got a WebView2; exiting instead of running windowless "
                            "[view=main deadline_s=15]"));
  }
  {
    Harness h;
    start_webview_process_watcher(*h.app, "main");
    h.desktop.run_until_idle();
    h.run_threads();
    EXPECT_THAT(h.take(), IsEmpty());
  }
  for (const char* label : {"Main", "main2", "home"}) {
    Harness h;
    start_webview_process_watcher(*h.app, label);
    EXPECT_TRUE(h.threads.empty()) << label;
  }
}

TEST(Watcher, SubscriptionFailuresWarnOrReport) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"The group or resource is not in the correct state (0x8007139F)", true},
      {"0x8007139f", true},
      {"state 2147947423 error", true},
      {"code a0x8007139f then 0x8007139f", false},
      {"code 10x8007139F", false},
      {"0x8007139f_x", false},
      {"Access is denied. (0x80070005)", false},
  };
  for (const auto& [text, expected] : rows) {
    EXPECT_EQ(is_invalid_state_failure(text), expected) << text;
    Harness h(false);
    report_subscription_failure("home", text);
    EXPECT_EQ(h.take().size(), expected ? 0U : 1U) << text;
    EXPECT_EQ(h.lines_starting("Could not subscribe to WebView2 process failures").size(), 1U);
  }
  // A webview closed before its watcher reached it: the warn line only.
  Harness h;
  start_webview_process_watcher(*h.app, "library");
  ASSERT_TRUE(h.app->get_webview("library")->close());
  h.desktop.run_until_idle();
  EXPECT_THAT(h.take(), IsEmpty());
  EXPECT_THAT(h.lines_starting("Could not subscribe to WebView2 process failures [view=library error="),
              ::testing::SizeIs(1));
}

// The handlers live in the application's own webview table: they must not keep it alive.
TEST(Watcher, TheHandlersLeaveTheApplicationToItsOwner) {
  std::optional<framework::WeakApp> weak;
  {
    Harness h;
    start_webview_process_watcher(*h.app, "home");
    h.desktop.run_until_idle();
    weak.emplace(*h.app);
  }
  EXPECT_TRUE(weak->expired());
}

TEST(Watcher, AWatchedTabReportsThroughTheDesktop) {
  Harness h;
  start_webview_process_watcher(*h.app, "home");
  h.desktop.run_until_idle();
  h.desktop.fire_process_terminated("home", platform::ProcessTerminationReason::Crashed);
  EXPECT_THAT(h.take(), ElementsAre("report:webview.terminated", tab_event("home", false)));
}

}  // namespace
}  // namespace tessaran::health::testing
